// The update and video-quality switches: set, read back, stored in settings.json.
#include <gtest/gtest.h>

#include "library_test_util.hpp"

namespace library_test {
namespace {

class UpdateSettings : public LibraryApp {
 protected:
  Json stored() { return Json::parse(talvora_test::read_file(data_dir() / "settings.json")); }
};

TEST_F(UpdateSettings, SettersStoreAndGettersAnswer) {
  const struct {
    std::string key;
    std::string setter;
    std::string getter;
  } switches[] = {
      {"auto_update_enabled", "set_auto_update_enabled", "get_auto_update_enabled"},
      {"meeting_recording_full_hd", "set_meeting_recording_full_hd", "get_meeting_recording_full_hd"},
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(ok(s.getter), Json(false));
    // An extra key beside `enabled` is ignored and not stored.
    EXPECT_EQ(ok(s.setter, {{"request", {{"enabled", true}, {"extra", 1}}}}), Json(nullptr));
    EXPECT_EQ(ok(s.getter), Json(true));
    EXPECT_EQ(stored()[s.key], Json(true));
    EXPECT_FALSE(stored().contains("extra"));

    for (const Json& request : {Json{{"enabled", "true"}}, Json::object(), Json(nullptr)})
      EXPECT_FALSE(call(s.setter, {{"request", request}}).has_value()) << request.dump();
    EXPECT_FALSE(call(s.setter).has_value());
    EXPECT_EQ(ok(s.getter), Json(true));
    EXPECT_EQ(stored()[s.key], Json(true));

    ok(s.setter, {{"request", {{"enabled", false}}}});
    EXPECT_EQ(ok(s.getter), Json(false));
    EXPECT_EQ(stored()[s.key], Json(false));
  }
}

}  // namespace
}  // namespace library_test
