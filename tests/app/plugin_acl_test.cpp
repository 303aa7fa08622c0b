// Which framework calls a page may make, from which window.
#include <gtest/gtest.h>

#include <string>

#include "app/plugin_acl.hpp"

namespace talvora_offline_lib::app {
namespace {

// Checks the gate in front of plugin calls, first with a table of command, window and verdict,
// then with commands that lack the plugin prefix. A prefixed call needs both a granted name and a
// known window, and a refusal comes back as an error value with a fixed text. Commands without the
// prefix pass whatever the window is called.
TEST(PluginAcl, AllowsTheListedCallsFromTheThreeWindowsOnly) {
  struct Case {
    std::string command;
    std::string window;
    bool allowed;
  };
  // Grants go by single call, not by plugin: fs|read_file passes while fs|write_file fails, and
  // window|hide passes while window|close fails.
  const std::vector<Case> cases = {
      // What the front end calls itself.
      {"plugin:app|version", "main", true},
      {"plugin:dialog|open", "main", true},
      {"plugin:dialog|save", "meeting-popup", true},
      {"plugin:opener|open_url", "dictation-widget", true},
      {"plugin:opener|reveal_item_in_dir", "main", true},
      {"plugin:process|restart", "main", true},
      {"plugin:event|emit_to", "meeting-popup", true},
      {"plugin:window|show", "dictation-widget", true},
      {"plugin:window|hide", "dictation-widget", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:fs|read_file", "main", true},
      // Not granted, or not part of this build.
      {"plugin:window|close", "dictation-widget", false},
      {"plugin:notification|notify", "main", false},
      {"plugin:shell|open", "main", false},
      {"plugin:fs|write_file", "main", false},
      {"plugin:updater|check", "main", false},
      {"plugin:updater|download", "main", false},
      {"plugin:updater|install", "main", false},
      {"plugin:global-shortcut|register", "main", false},
      // Exact names and known windows only.
      {"plugin:app|version", "settings", false},
      {"plugin:app|version", "", false},
      {"plugin:App|version", "main", false},
      {"plugin:app|version ", "main", false},
      {"plugin:app", "main", false},
      {"plugin:", "main", false},
  };
  for (const Case& c : cases) {
    auto result = check_plugin_acl(c.command, c.window);
    EXPECT_EQ(result.has_value(), c.allowed) << c.command << " from " << c.window;
    // The EXPECT_EQ above does not stop the test, so the result is checked again: a call that
    // passed by mistake holds no error to read.
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(PluginAcl, LeavesTheApplicationsOwnCommandsAlone) {
  for (const char* window : {"main", "", "anything"}) {
    EXPECT_TRUE(check_plugin_acl("take_pending_job_links", window)) << window;
    // The prefix counts only at the start: this text has "plugin:" further in and still passes.
    EXPECT_TRUE(check_plugin_acl("Command plugin:x", window)) << window;
  }
  EXPECT_FALSE(is_plugin_command("take_pending_job_links"));
  EXPECT_TRUE(is_plugin_command("plugin:window|show"));
  // The granted list without the two updater calls, which this build leaves out.
  EXPECT_EQ(allowed_plugin_command_count(), 104u);
}

}  // namespace
}  // namespace talvora_offline_lib::app
