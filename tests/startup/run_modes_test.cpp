/*
 * Checks how start-up picks a mode from the command line, and how the MCP and native messaging
 * host modes run around callbacks that the tests supply. Both runners return an exit status and
 * report errors on stderr, so the tests capture stderr, or fork a child when a standard descriptor
 * has to be closed. For the native host, one log is shared between the callbacks, which fill it
 * while the mode runs, and the test body, which reads it after the mode has returned.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "startup/run_modes.hpp"
#include "support/forked.hpp"

namespace {

namespace app = talvora_offline_lib::app;
namespace startup = talvora_offline_lib::startup;
using app::Browser;
using startup::DesktopMode;
using startup::McpMode;
using startup::NativeMessagingHostMode;

TEST(ModeSelection, PicksTheModeFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    startup::Mode expected;
  };
  const std::string exe = "/usr/bin/talvora-offline";
  // The rows pin the precedence and the matching rules: --mcp after the program path wins over the
  // host flag wherever it stands, flags match by exact case, and browser words match in any case.
  // Whatever fits neither mode falls back to the desktop.
  const Case cases[] = {
      {{exe}, DesktopMode{}},
      {{}, DesktopMode{}},
      {{exe, "--mcp"}, McpMode{}},
      {{exe, "--background", "--mcp"}, McpMode{}},
      {{exe, "--native-messaging-host", "chrome", "--mcp"}, McpMode{}},
      // The program path is not an argument.
      {{"--mcp"}, DesktopMode{}},
      {{"--mcp", "notes.m4a"}, DesktopMode{}},
      {{exe, "--MCP"}, DesktopMode{}},
      {{exe, "--native-messaging-host", "chrome"}, NativeMessagingHostMode{Browser::chrome}},
      {{exe, "--native-messaging-host", "chromium"}, NativeMessagingHostMode{Browser::chromium}},
      {{exe, "--native-messaging-host", "edge"}, NativeMessagingHostMode{Browser::edge}},
      {{exe, "--native-messaging-host", "brave"}, NativeMessagingHostMode{Browser::brave}},
      {{exe, "--native-messaging-host", "arc"}, NativeMessagingHostMode{Browser::arc}},
      {{exe, "--native-messaging-host", "firefox"}, NativeMessagingHostMode{Browser::firefox}},
      {{exe, "--native-messaging-host", "safari"}, NativeMessagingHostMode{Browser::safari}},
      {{exe, "--native-messaging-host", "Firefox"}, NativeMessagingHostMode{Browser::firefox}},
      {{exe, "--native-messaging-host", "FIREFOX"}, NativeMessagingHostMode{Browser::firefox}},
      {{exe, "x", "--native-messaging-host", "Safari", "extra"}, NativeMessagingHostMode{Browser::safari}},
      // Only the word right after the first flag counts.
      {{exe, "--native-messaging-host", "x", "chrome"}, DesktopMode{}},
      {{exe, "--native-messaging-host", "opera", "--native-messaging-host", "chrome"}, DesktopMode{}},
      {{exe, "--native-messaging-host", "opera"}, DesktopMode{}},
      {{exe, "--native-messaging-host"}, DesktopMode{}},
      {{exe, "chrome", "--native-messaging-host"}, DesktopMode{}},
      {{exe, "--native-messaging-host", ""}, DesktopMode{}},
      {{exe, "--native-messaging-host", " chrome"}, DesktopMode{}},
      // Lower-casing is Unicode's, but only the seven ASCII words match.
      {{exe, "--native-messaging-host", "\xEF\xBC\xA3HROME"}, DesktopMode{}},  // fullwidth C
      {{exe, "--native-messaging-host", "chrome\xff"}, DesktopMode{}},         // not UTF-8
      {{exe, "--native-messaging-host", "\xff"}, DesktopMode{}},
  };
  for (const auto& c : cases) {
    std::string line;
    // Brackets keep empty and padded arguments visible in a failure message: an empty last word
    // prints as [] and " chrome" as [ chrome].
    for (const auto& a : c.args) line += "[" + a + "]";
    EXPECT_EQ(startup::select_mode(c.args), c.expected) << line;
  }
}

TEST(ModeSelection, BrowserWordsRoundTripInTheirFixedOrder) {
  const char* words[] = {"chrome", "chromium", "edge", "brave", "arc", "firefox", "safari"};
  // The index is cast straight to the enum, so the enumerators must keep the values 0 to 6 in the
  // order of the words; index 5, for example, must be firefox in both directions.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(app::browser_word(static_cast<Browser>(i)), words[i]);
    EXPECT_EQ(app::parse_browser(words[i]), static_cast<Browser>(i));
  }
  // The first letter is a Greek capital sigma, which lower-cases to another Greek letter and not
  // to an ASCII s.
  EXPECT_EQ(app::parse_browser("ΣAFARI"), std::nullopt);
  EXPECT_EQ(app::parse_browser("CHROMIUM"), Browser::chromium);
}

TEST(McpMode, ReportsAMissingServerAndExitsWithOne) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(startup::run_mcp_mode({}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "morvane --mcp: the MCP server is not available in this build\n");
}

TEST(McpMode, HandsTheServerCloseOnExecDuplicatesOfStdio) {
  // Starting at -1 makes the checks for 3 or more fail if the server callback is never called.
  int seen_in = -1, seen_out = -1;
  bool cloexec = false;
  struct stat in_st {}, out_st {}, stdin_st {}, stdout_st {};
  const int status = startup::run_mcp_mode([&](int in, int out) {
    seen_in = in;
    seen_out = out;
    // The flags and file identities are read inside the callback because it closes both
    // descriptors before it returns.
    cloexec = (::fcntl(in, F_GETFD) & FD_CLOEXEC) && (::fcntl(out, F_GETFD) & FD_CLOEXEC);
    ::fstat(in, &in_st);
    ::fstat(out, &out_st);
    ::fstat(0, &stdin_st);
    ::fstat(1, &stdout_st);
    ::close(in);
    ::close(out);
  });
  EXPECT_EQ(status, 0);
  EXPECT_GE(seen_in, 3);
  EXPECT_GE(seen_out, 3);
  EXPECT_TRUE(cloexec);
  // An inode number is unique only within one device, so it takes both fields to show that the
  // duplicate refers to the same open file as the standard descriptor.
  EXPECT_EQ(in_st.st_ino, stdin_st.st_ino);
  EXPECT_EQ(in_st.st_dev, stdin_st.st_dev);
  EXPECT_EQ(out_st.st_ino, stdout_st.st_ino);
  EXPECT_EQ(out_st.st_dev, stdout_st.st_dev);
}

// F_GETFD fails on a closed descriptor, so this counts the open ones below 1024 without opening
// any itself.
int open_descriptor_count() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) != -1;
  return count;
}

TEST(McpMode, StdioThatCannotBeDuplicatedEndsTheModeWithoutLeaks) {
  for (const int closed : {0, 1}) {
    const auto child = talvora_test::run_forked([closed] {
      ::close(closed);
      // Counted after the close, so the missing descriptor is in neither count. With fd 1 closed,
      // a duplicate of fd 0 that stayed open would raise the second count by one.
      const int before = open_descriptor_count();
      bool served = false;
      const int status = startup::run_mcp_mode([&](int, int) { served = true; });
      // Exit code: the mode's status, plus 10 for a leak, plus 20 if the server ran anyway.
      ::_exit(status + (open_descriptor_count() != before ? 10 : 0) + (served ? 20 : 0));
    });
    // The sum tells failures apart: 1 is the expected status alone, 11 adds a leak, 21 a server
    // that ran, and 31 both.
    EXPECT_EQ(child.exit_code(), 1) << "fd " << closed;
    EXPECT_EQ(child.err, "morvane --mcp: stdio: Bad file descriptor\n") << "fd " << closed;
  }
}

TEST(NativeHostMode, ReportsAMissingHostAndExitsWithOne) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(startup::run_native_messaging_host_mode(Browser::firefox, {}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "native messaging host error: the native messaging host is not available in this build\n");
}

// Records the host's calls; shared so the detached heartbeat thread may outlive the test safely.
struct HostLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  // Atomic because it is read and raised outside the mutex, which guards the list of calls.
  std::atomic<int> heartbeats{0};
  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
};

startup::NativeHost recording_host(const std::shared_ptr<HostLog>& log, talvora_offline_lib::Status outcome) {
  startup::NativeHost host;
  host.write_meeting_extension_status = [log](Browser b) {
    // The number of refreshes depends on timing, so only the first write enters the list; later
    // ones just raise the counter.
    if (log->heartbeats++ == 0) log->add(fmt::format("status {}", app::browser_word(b)));
  };
  host.run = [log, outcome](Browser b) {
    log->add(fmt::format("run {}", app::browser_word(b)));
    // The heartbeat refreshes the status file while the loop runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the first status write plus two refreshes. The deadline turns a heartbeat that
    // never comes into a failed check instead of a hang.
    while (log->heartbeats < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return outcome;
  };
  host.clear_meeting_tabs = [log] { log->add("clear tabs"); };
  host.write_no_meeting_status = [log](Browser b) { log->add(fmt::format("no meeting {}", app::browser_word(b))); };
  // Short enough that the two refreshes the run callback waits for arrive well before its
  // 20-second limit.
  host.heartbeat_interval = std::chrono::milliseconds(10);
  return host;
}

TEST(NativeHostMode, RunsTheHostBetweenStatusWritesAndMapsItsOutcome) {
  const std::vector<std::string> expected = {"status brave", "run brave", "clear tabs", "no meeting brave"};
  {
    auto log = std::make_shared<HostLog>();
    testing::internal::CaptureStderr();
    EXPECT_EQ(startup::run_native_messaging_host_mode(Browser::brave, recording_host(log, {})), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Locked only after the mode has returned, since the callbacks take this same non-recursive
    // mutex.
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->calls, expected);
    EXPECT_GE(log->heartbeats, 3);
  }
  {
    // A fresh log starts its counter at zero again; with the old one the first status write would
    // not be listed.
    auto log = std::make_shared<HostLog>();
    testing::internal::CaptureStderr();
    const int status = startup::run_native_messaging_host_mode(
        Browser::brave, recording_host(log, talvora_offline_lib::err("browser went away")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "native messaging host error: browser went away\n");
    EXPECT_EQ(status, 1);
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->calls, expected);  // the status file says "no meeting" after a failure too
  }
}

}  // namespace
