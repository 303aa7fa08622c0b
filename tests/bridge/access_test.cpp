// The bridge commands on a running back end: the access switch starts and stops the listener, a
// failed save leaves it as it was, the activity listing, the executable's and extension's paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "assistant/activity_log.hpp"
#include "bridge/server.hpp"
#include "bridge_fixture.hpp"
#include "support/app_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace a = talvora_offline_lib::assistant;
using Json = nlohmann::ordered_json;

class BridgeAccess : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .bridge_socket = sock_}));
  }
  Json access(bool enabled) { return Json{{"access", {{"enabled", enabled}, {"all_folders", true}}}}; }
  bool listening() const { return bridge_test::RawClient(sock_).connected(); }

  fs::path sock_ = dir_.path() / "data" / "bridge.sock";
};

TEST_F(BridgeAccess, TheSwitchStartsAndStopsTheListener) {
  EXPECT_FALSE(fs::exists(sock_));
  const Json stored = ok("set_assistant_access", access(true));
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_EQ(stored.size(), 7u);
  ASSERT_TRUE(listening());
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ok("set_assistant_access", access(true));  // saving it on again keeps the same listener
  EXPECT_TRUE(listening());

  ok("set_assistant_access", access(false));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
  EXPECT_NE(error("set_assistant_access", Json{{"access", {{"edit_profile", "Clean"}}}}).find("unknown variant `Clean`"),
            std::string::npos);
}

// A save that fails leaves the access as stored, for the bridge and the tools alike: a failed
// "off" keeps the socket open and the record on, a failed widening opens nothing.
TEST_F(BridgeAccess, AFailedSaveLeavesTheBridgeAsItWas) {
  ok("set_assistant_access", access(true));
  ASSERT_TRUE(listening());
  const fs::path blocker = dir_.path() / "data" / "settings.json.tmp";
  fs::create_directories(blocker / "x");
  EXPECT_FALSE(error("set_assistant_access", access(false)).empty());
  EXPECT_TRUE(listening());
  EXPECT_EQ(ok("get_assistant_access")["enabled"], true);

  fs::remove_all(blocker);
  ok("set_assistant_access", access(false));
  fs::create_directories(blocker / "x");
  EXPECT_FALSE(error("set_assistant_access", access(true)).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
  EXPECT_EQ(ok("get_assistant_access")["enabled"], false);
}

TEST_F(BridgeAccess, ActivityListedNewestFirst) {
  EXPECT_EQ(ok("list_assistant_activity").dump(), "[]");
  auto& log = *app_->state().assistant_activity;
  for (int i = 1; i <= 3; ++i) {
    a::ActivityEntry e = a::new_activity_entry("c", "tool" + std::to_string(i), a::ok_outcome("x"));
    e.at_ms = i;
    ASSERT_TRUE(a::append_activity_log(log, e));
  }
  // Lines that are not entries are skipped and do not count.
  std::ofstream(log.path(), std::ios::app) << "{\"at_ms\":4,\"client\":\"c\",\"tool\":\"t\",\"status\":\"OK\",\"job_ids\":[],\"chars\":0}\n"
                                           << "garbage\r\n"
                                           << R"({"at_ms":5,"client":"c","tool":"last","status":"refused","job_ids":["j"],"chars":1,"extra":1})";
  const Json all = ok("list_assistant_activity", Json{{"limit", 3}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].dump(), R"({"at_ms":5,"client":"c","tool":"last","status":"refused","job_ids":["j"],"chars":1})");
  EXPECT_EQ(all[1]["tool"], "tool3");
  EXPECT_EQ(all[2]["tool"], "tool2");
  EXPECT_EQ(ok("list_assistant_activity", Json{{"limit", 0}}).size(), 0u);
  EXPECT_FALSE(error("list_assistant_activity", Json{{"limit", -1}}).empty());

  std::ofstream(log.path(), std::ios::trunc) << "\xff";
  EXPECT_TRUE(error("list_assistant_activity").starts_with("read " + log.path().string() + ": "));
}

TEST_F(BridgeAccess, ServerAndExtensionPaths) {
  EXPECT_EQ(ok("assistant_server_path"), fs::read_symlink("/proc/self/exe").string());
  const fs::path extension = fs::read_symlink("/proc/self/exe").parent_path() / "resources" / "talvora-morvane.mcpb";
  EXPECT_EQ(error("assistant_extension_path"),
            "the Claude desktop extension is missing from this build (" + extension.string() + ")");
}

}  // namespace
