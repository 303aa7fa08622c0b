// Sleep on a private bus standing in for the system bus: PrepareForSleep(true) finalises the running
// recording into a queued job before the machine would sleep. After the wake, the job that was
// transcribing when the machine slept goes back on the queue if the sleep broke it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "capture/capture_state.hpp"
#include "db/db_state.hpp"
#include "support/app_harness.hpp"
#include "jobs/queue.hpp"
#include "startup/power.hpp"
#include "support/child_end.hpp"
#include "support/env_guard.hpp"

namespace capture = talvora_offline_lib::capture;
using Json = nlohmann::ordered_json;

namespace {

// Runs a dbus-daemon as a child process for as long as the object lives, with its socket inside
// the directory it is given. That directory has to exist first and outlast the object.
class PrivateBus {
 public:
  // Waits up to 500 x 10 ms, 5 seconds, for the socket file to appear. Running out of time raises
  // nothing here, so a test has to check up() before it uses the address.
  explicit PrivateBus(const std::filesystem::path& dir) : socket_(dir / "bus") {
    pid_ = ::fork();
    if (pid_ == 0) {
      // With --nofork the daemon keeps the process id that fork returned, so the destructor ends
      // the daemon itself and not a parent that has already exited.
      const std::string address = "--address=unix:path=" + socket_.string();
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PrivateBus() {
    // A failed fork leaves -1 here, which names no child to end.
    if (pid_ > 0) talvora_test::end_child(pid_);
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
  // Set before the app starts, so that a system bus connection it opens from then on reaches the
  // private daemon.
  talvora_test::EnvGuard env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data"}));
  // Atomic because the ingest callback may run on another thread while this one polls the count.
  std::atomic<int> ingested{0};
  app_->state().capture->set_ingest([&](const capture::MeetingIngestRequest&) -> talvora_offline_lib::Result<std::string> {
    ++ingested;
    return std::string("job-sleep");
  });
  ok("start_recording", {{"request", Json::object()}});
  ASSERT_TRUE(capture::recording_active());
  // Wait until something was recorded, so the recording is not empty.
  for (int i = 0; i < 3000 && app_->events().events().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The variable is set inside the command as well, and --system makes gdbus connect to the
  // address it holds.
  const std::string emit = "DBUS_SYSTEM_BUS_ADDRESS='" + bus.address() +
                           "' gdbus emit --system --object-path /org/freedesktop/login1 --signal "
                           "org.freedesktop.login1.Manager.PrepareForSleep true >/dev/null 2>&1";
  // A zero exit status only says the signal was sent; the loop below waits up to 30 seconds for
  // the app to act on it.
  ASSERT_EQ(std::system(emit.c_str()), 0);
  for (int i = 0; i < 3000 && ingested.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ingested.load(), 1);
  // Read as soon as the ingest was seen, with no further wait: the recording must already be
  // inactive when its job is handed on.
  EXPECT_FALSE(capture::recording_active());
  EXPECT_EQ(ok("get_active_recording"), Json(nullptr));
}

TEST_F(SleepFinalisation, AfterTheWakeOnlyTheJobTheSleepBrokeIsQueuedAgain) {
  // No queue worker: what the wake puts on the queue stays there to be seen.
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
  const auto media = dir_.path() / "talk.wav";
  // Four bytes are enough, since the file only has to exist: no worker runs to decode it.
  std::ofstream(media) << "RIFF";
  struct Case {
    const char* what;
    const char* status_after_wake;  // what the job became while the machine slept
    bool file_kept;
    bool queued_again;
    bool announced;  // the re-enqueue line is written before the requeue is tried
  };
  const Case cases[] = {
      {"failed across the sleep", "error", true, true, true},
      {"finished across the sleep", "done", true, false, false},
      {"failed, and its file is gone", "error", false, false, true},
  };
  auto& state = app_->state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.file_kept ? media.string() : (dir_.path() / "gone.wav").string();
    // Each case inserts the same two ids, so the rows of the case before have to go first.
    exec("DELETE FROM jobs");
    const auto insert = [&](const char* id, const std::string& file, const char* status) {
      auto r = state.db->with([&](talvora_offline_lib::db::Conn& conn) {
        return conn.execute(
            "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, "
            "status, created_at, updated_at) VALUES (?1, ?1, ?2, 'auto', 0, 0, 'whisper-small', ?3, 1, 1)",
            id, file, status);
      });
      // ASSERT_TRUE returns from the lambda only; after a failed insert the test body carries on.
      ASSERT_TRUE(r) << r.error();
    };
    insert("slept", path, "running");
    // A job that had failed before the sleep is left alone.
    insert("before", media.string(), "error");
    // The sleep is reported while "slept" is running and "before" has already failed, the one
    // difference that tells them apart at the wake.
    talvora_offline_lib::startup::on_power_event(app_->shared_state(), true);
    // Plays the part of the transcription ending during the sleep. The message is set so that the
    // check below can see the requeue clear it.
    auto r = state.db->with([&](talvora_offline_lib::db::Conn& conn) {
      return conn.execute("UPDATE jobs SET status = ?1, error_message = 'interrupted' WHERE id = 'slept'",
                          c.status_after_wake);
    });
    ASSERT_TRUE(r) << r.error();
    // Capturing starts after the sleep event and the update, so the log holds what the wake wrote.
    testing::internal::CaptureStderr();
    talvora_offline_lib::startup::on_power_event(app_->shared_state(), false);
    const std::string log = testing::internal::GetCapturedStderr();
    // Compares found with expected, so an unexpected line fails as well as a missing one. With the
    // file gone the line must appear although nothing is queued.
    EXPECT_EQ(log.find("INFO talvora_offline_lib::power: transcription errored across sleep — re-enqueuing job_id=\"slept\"") !=
                  std::string::npos,
              c.announced)
        << log;

    EXPECT_EQ(integer("SELECT count(*) FROM jobs WHERE id = 'slept' AND status = 'queued' AND error_message IS NULL"),
              c.queued_again ? 1 : 0);
    EXPECT_EQ(integer("SELECT count(*) FROM jobs WHERE id = 'before' AND status = 'error'"), 1);
    // The whole list is compared, so "before" must not be on it either. The cancel that follows
    // takes "slept" off again for the next case.
    const auto waiting = state.queue->waiting_ids();
    EXPECT_EQ(waiting, c.queued_again ? std::vector<std::string>{"slept"} : std::vector<std::string>{});
    (void)state.queue->cancel("slept");
  }
}

TEST_F(SleepFinalisation, QuittingDuringARecordingSaysSoAndHandsTheRecordingOn) {
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
  auto& state = app_->state();
  int handed = 0;
  state.capture->set_ingest([&](const capture::MeetingIngestRequest&) -> talvora_offline_lib::Result<std::string> {
    ++handed;
    return std::string("job-exit");
  });
  const std::string line = "INFO talvora_offline_lib::power: app exiting with a recording in progress: finalizing + enqueuing";
  testing::internal::CaptureStderr();
  state.finalize_recording("exit", talvora_offline_lib::util::runtime::kNoDeadline);  // nothing is recording: nothing to say
  EXPECT_EQ(testing::internal::GetCapturedStderr().find(line), std::string::npos);

  ok("start_recording", {{"request", {{"include_system_audio", false}}}});
  // A fresh capture, begun after start_recording, because reading the first one ended it.
  testing::internal::CaptureStderr();
  state.finalize_recording("exit", talvora_offline_lib::util::runtime::kNoDeadline);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // Checked without polling: the handover has to be finished when finalize_recording returns.
  EXPECT_EQ(handed, 1);
  EXPECT_FALSE(capture::recording_active());
}
