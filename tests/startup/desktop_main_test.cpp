// The desktop mode without a display: setup on the real data folder, then a wait for SIGINT or
// SIGTERM and a clean exit.
#include <signal.h>
#include "test_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/test_support.hpp"
#include "util/process.hpp"

namespace util = talvora_offline_lib::util;
using talvora_test::TempDir;

namespace {

// Reads the child's standard output until `marker` shows up or the output ends.
std::string read_until(util::Child& child, const std::string& marker) {
  std::string out;
  char buf[4096];
  // Searches all the text gathered so far, so a marker split across two reads is still found.
  while (out.find(marker) == std::string::npos) {
    auto n = child.read_stdout(buf);
    // Stops on a read error as well as at the end of output. The text may then lack the marker, so
    // callers check for it themselves.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(DesktopMode, WithoutADisplayRunsUntilTerminated) {
  TempDir tmp;
  const std::string data_home = (tmp / "data").string();
  const std::string state_home = (tmp / "state").string();
  // The two XDG folders keep the child's data inside the temporary folder, and the empty display
  // variables make it run headless.
  auto child = util::spawn({.program = TALVORA_EXE,
                            .env = {{"XDG_DATA_HOME", data_home},
                                    {"XDG_STATE_HOME", state_home},
                                    {"NO_COLOR", "1"},
                                    {"DISPLAY", ""},
                                    {"WAYLAND_DISPLAY", ""}},
                            .stdout_mode = util::Stdio::pipe});
  ASSERT_TRUE(child) << child.error();

  // The read blocks, so it runs on another thread to let the wait below time out.
  auto ready = std::async(std::launch::async, [&] { return read_until(*child, "running headless"); });
  // Killing the child ends its output and so the read. The future's destructor waits for that
  // thread and would otherwise hang.
  if (ready.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    (void)child->kill();
    FAIL() << "the desktop mode did not get ready";
  }
  const std::string started = ready.get();
  ASSERT_NE(started.find("running headless until SIGINT or SIGTERM"), std::string::npos) << started;
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "data/com.talvora.offline/library.sqlite3"));

  ASSERT_TRUE(child->kill(SIGTERM));
  // Collects output only from after the first read, up to the closing message.
  const std::string rest = read_until(*child, "shutdown complete");
  const auto status = child->wait();
  ASSERT_TRUE(status);
  // Code 0 means the program handled SIGTERM and returned normally.
  EXPECT_EQ(status->code, 0) << status->describe();
  EXPECT_NE(rest.find("shutdown complete"), std::string::npos) << rest;
}

}  // namespace
