// Meeting detection's and the system probe's looks at a display that stops answering: its Xvfb is
// stopped with SIGSTOP, as a hung or suspended display is. The looks still answer (nothing), and
// the probe stops saying that the screen can be read and recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/meeting_probe.hpp"
#include "platform/system_probe.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace {

namespace platform = talvora_offline_lib::platform;

char stopped_display_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(StoppedDisplay, LooksAnswerAndTheProbeStopsOfferingTheScreen) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is needed";
  talvora_test::Xvfb xvfb("640x480x24");
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  talvora_test::EnvGuard env;
  env.set("DISPLAY", xvfb.display());
  env.unset("WAYLAND_DISPLAY");
  env.unset("XDG_SESSION_TYPE");

  auto system = platform::make_system_probe();
  auto meeting = platform::make_meeting_probe();
  // While the display answers: its picture can be read, and no window manager names an active
  // window.
  ASSERT_TRUE(talvora_test::eventually([&] { return system->screen_capture_permitted(); }))
      << system->video_capture_reason();
  EXPECT_EQ(meeting->active_window_pid(), std::nullopt);

  ASSERT_EQ(::kill(xvfb.pid(), SIGSTOP), 0);
  ASSERT_TRUE(talvora_test::eventually([&] { return stopped_display_state(xvfb.pid()) == 'T'; }));
  // Two looks at once, as two calls of the command make them: both come back without an answer.
  std::atomic<int> answered{0};
  std::thread first([&] {
    if (!meeting->active_window_pid()) ++answered;
  });
  std::thread second([&] {
    if (!meeting->active_window_pid()) ++answered;
  });
  const bool both = talvora_test::eventually([&] { return answered == 2; }, std::chrono::seconds(60));
  const bool gone = talvora_test::eventually(
      [&] { return !system->screen_capture_permitted() && !system->video_capture_supported(); },
      std::chrono::seconds(60));
  const char stopped = stopped_display_state(xvfb.pid());
  // Let go of the display before the threads are joined and the server is ended.
  ::kill(xvfb.pid(), SIGCONT);
  first.join();
  second.join();
  EXPECT_TRUE(both) << "the active window's look waited for the stopped display";
  EXPECT_TRUE(gone) << system->video_capture_reason();
  EXPECT_EQ(stopped, 'T') << "the display answered again before the looks ended";
}

}  // namespace
