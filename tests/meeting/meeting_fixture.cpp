/*
 * Starts the application without background tasks over a data folder in the test's own directory,
 * and reads single values from its database.
 */
#include "meeting/meeting_fixture.hpp"

namespace meeting_test {

namespace tl = talvora_offline_lib;

void MeetingFixture::SetUp() {
  tl::startup::HeadlessOptions options;
  options.data_dir = dir_ / "data";
  options.start_background_tasks = false;
  ASSERT_TRUE(start_app(std::move(options)));
}

std::optional<std::string> MeetingFixture::text(std::string_view sql) {
  auto r = state().db->with([&](tl::db::Conn& c) -> tl::Result<std::optional<std::string>> {
    auto st = TRY(c.prepare(sql));
    if (!TRY(st.step())) return std::optional<std::string>();
    return st.get<std::optional<std::string>>(0);
  });
  // A failed query is recorded as a test failure and then reads as none.
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::nullopt;
}

}  // namespace meeting_test
