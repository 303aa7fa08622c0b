// The real front end (the build output of ui/) inside the real host's WebKit window, under a private
// X server: the built-in copy starts and reaches the back end, and a copy served from a folder,
// with a small probe script added, renders the library and round-trips commands through the bridge.
#include <gtest/gtest.h>
#include <signal.h>
#include "test_paths.h"

#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "support/test_support.hpp"

namespace {

using namespace desktop_test;
namespace fs = std::filesystem;

const fs::path kUiDist = fs::path(TALVORA_SOURCE_DIR) / "ui" / "dist";

std::string fmt_answered(const char* command) {
  return std::string("ipc call answered command=\"") + command + "\" ok=true";
}

class FrontEndRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Xvfb::binary()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
    if (!fs::exists(kUiDist / "index.html")) GTEST_SKIP() << "the front end is not built (npm run build in ui/)";
    x_.emplace(dir_ / "xvfb.log");
    if (!x_->ready()) GTEST_SKIP() << "Xvfb did not start: " << talvora_test::read_file(dir_ / "xvfb.log");
  }

  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra) {
    write_host_leak_suppressions(dir_ / "lsan.supp");
    std::map<std::string, std::string> changes = {
        {"DISPLAY", x_->display()},
        {"DBUS_SESSION_BUS_ADDRESS", ""},
        {"TALVORA_LOG", "info,talvora_offline_lib::desktop=debug"},
        {"NO_COLOR", "1"},
        {"LSAN_OPTIONS", "suppressions=" + (dir_ / "lsan.supp").string() + ":print_suppressions=0"},
        {"TALVORA_UI_DIR", ""},
        {"TALVORA_AUTOMATION", ""},
    };
    changes.merge(own_folders(dir_.path()));
    for (const auto& [k, v] : extra) changes[k] = v;
    return environment_with(changes);
  }

  static void stop(Child& app, const fs::path& log) {
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(60s), 0) << talvora_test::read_file(log);
  }

  talvora_test::TempDir dir_;
  std::optional<Xvfb> x_;
};

TEST_F(FrontEndRun, BuiltInFrontEndStartsAndReachesTheBackEnd) {
  const auto log = dir_ / "app.log";
  Child app({TALVORA_EXE}, env({}), log);
  ASSERT_TRUE(wait_for_lines(log, "page loaded window=\"main\"")) << talvora_test::read_file(log);
  // The library's own queries, answered: the page's scripts ran and the bridge carries both ways.
  for (const char* command : {"list_jobs", "list_folders"}) {
    EXPECT_TRUE(wait_for_lines(log, fmt_answered(command))) << command << "\n" << talvora_test::read_file(log);
  }
  EXPECT_EQ(count_lines(log, "no bridge script in this build"), 0u);
  EXPECT_EQ(count_lines(log, "serving the front end from a folder"), 0u);
  // No WebDriver client may drive the window unless the automation variable asks for it.
  EXPECT_EQ(count_lines(log, "automation allowed"), 0u);
  stop(app, log);
}

TEST_F(FrontEndRun, LibraryRendersAndCommandsRoundTrip) {
  // A copy of the build output with the probe added after the application's own module.
  const fs::path ui = dir_ / "ui";
  fs::copy(kUiDist, ui, fs::copy_options::recursive);
  fs::copy_file(talvora_test::fixture("desktop_probe") / "probe.js", ui / "probe.js");
  std::string index = talvora_test::read_file(ui / "index.html");
  const auto head_end = index.find("</head>");
  ASSERT_NE(head_end, std::string::npos);
  index.insert(head_end, "<script type=\"module\" src=\"/probe.js\"></script>\n");
  std::ofstream(ui / "index.html", std::ios::trunc) << index;

  const auto log = dir_ / "app.log";
  Child app({TALVORA_EXE}, env({{"TALVORA_UI_DIR", ui.string()}}), log);
  ASSERT_TRUE(wait_for_lines(log, "serving the front end from a folder")) << talvora_test::read_file(log);
  const bool reported = wait_for_lines(log, "ipc call command=\"probe_", 1, 120s);
  EXPECT_TRUE(reported) << talvora_test::read_file(log);
  EXPECT_EQ(count_lines(log, "ipc call command=\"probe_ok\""), 1u) << talvora_test::read_file(log);
  EXPECT_EQ(count_lines(log, "ipc call command=\"probe_failed"), 0u);
  EXPECT_TRUE(wait_for_lines(log, "ipc call answered command=\"create_folder\" ok=true"));
  stop(app, log);
}

}  // namespace
