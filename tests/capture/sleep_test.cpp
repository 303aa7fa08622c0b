// Sleep on a private bus standing in for the system bus: PrepareForSleep(true) finalises the running
// recording into a queued job before the machine would sleep.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "capture/capture_state.hpp"
#include "support/app_harness.hpp"
#include "support/env_guard.hpp"

namespace capture = talvora_offline_lib::capture;
using Json = nlohmann::ordered_json;

namespace {

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) : socket_(dir / "bus") {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string address = "--address=unix:path=" + socket_.string();
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return std::filesystem::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

}  // namespace

class SleepFinalisation : public talvora_test::CommandHarness {};

TEST_F(SleepFinalisation, PrepareForSleepTurnsTheRecordingIntoAJob) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  PrivateBus bus(dir_.path());
  ASSERT_TRUE(bus.up());
  talvora_test::EnvGuard env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data"}));
  std::atomic<int> ingested{0};
  app_->state().capture->set_ingest([&](const capture::MeetingIngestRequest&) -> talvora_offline_lib::Result<std::string> {
    ++ingested;
    return std::string("job-sleep");
  });
  ok("start_recording", {{"request", Json::object()}});
  ASSERT_TRUE(capture::recording_active());
  // Wait until something was recorded, so the recording is not empty.
  for (int i = 0; i < 3000 && app_->events().events().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string emit = "DBUS_SYSTEM_BUS_ADDRESS='" + bus.address() +
                           "' gdbus emit --system --object-path /org/freedesktop/login1 --signal "
                           "org.freedesktop.login1.Manager.PrepareForSleep true >/dev/null 2>&1";
  ASSERT_EQ(std::system(emit.c_str()), 0);
  for (int i = 0; i < 3000 && ingested.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ingested.load(), 1);
  EXPECT_FALSE(capture::recording_active());
  EXPECT_EQ(ok("get_active_recording"), Json(nullptr));
}
