// The system probe's process scan against real processes: it remembers what each process is between
// scans, yet sees a process that starts, one that ends, and a launcher that turns into a meeting app
// under the same pid.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/meeting_probe.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace meeting_test {
namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The executable's file name of `pid` in one scan; none when the scan does not list it.
std::optional<std::string> scanned_name(tl::platform::MeetingProbe& probe, int pid) {
  std::optional<std::string> name;
  probe.for_each_process([&](const tl::platform::ProcessInfo& p) {
    if (p.pid == pid) name = p.exe_name;
  });
  return name;
}

// Scans every 100 ms until `done` holds, for at most `limit` (a bound against a hang, never the thing
// tested).
bool scan_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(ProcessScan, ALauncherThatExecsAMeetingAppIsSeenUnderItsNewNameAndGoneOnceItEnds) {
  auto sh = tl::util::find_program("sh");
  auto sleep = tl::util::find_program("sleep");
  if (!sh || !sleep) GTEST_SKIP() << "sh and sleep are needed";
  talvora_test::TempDir dir;
  fs::copy_file(*sleep, dir / "zoom");
  const auto go = dir / "go";
  // A launcher script: it waits for the test's go, then becomes `zoom` under its own pid.
  auto launcher = tl::util::spawn(
      {.program = sh->string(),
       .args = {"-c", "while [ ! -e \"$1\" ]; do sleep 0.05; done; exec \"$2\" 60", "launcher", go.string(),
                (dir / "zoom").string()}});
  ASSERT_TRUE(launcher) << launcher.error();
  const int pid = launcher->pid();

  auto probe = tl::platform::make_meeting_probe();
  ASSERT_TRUE(scan_until([&] { return scanned_name(*probe, pid).has_value(); }));
  EXPECT_NE(scanned_name(*probe, pid), "zoom");
  // The pid was read as the launcher; its new program is found all the same.
  std::ofstream(go).put('\n');
  EXPECT_TRUE(scan_until([&] { return scanned_name(*probe, pid) == "zoom"; }));
  bool listed = false;
  for (const auto& p : probe->processes()) listed = listed || (p.pid == pid && p.exe_path == (dir / "zoom").string());
  EXPECT_TRUE(listed);

  ASSERT_TRUE(launcher->kill());
  ASSERT_TRUE(launcher->wait());
  EXPECT_FALSE(scanned_name(*probe, pid));
  // A process started after the table was filled joins it.
  auto later = tl::util::spawn({.program = (dir / "zoom").string(), .args = {"60"}});
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(scan_until([&] { return scanned_name(*probe, later->pid()) == "zoom"; }));
}

}  // namespace
}  // namespace meeting_test
