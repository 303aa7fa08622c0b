// The job queue with a worker thread that behaves like the transcription worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "jobs/queue.hpp"

namespace {

namespace jobs = talvora_offline_lib::jobs;
namespace rt = talvora_offline_lib::util::runtime;
using namespace std::chrono_literals;

jobs::QueuedJob record(std::string id) {
  jobs::QueuedJob j;
  j.job_id = std::move(id);
  j.path = "/media/a.wav";
  return j;
}

// Waits on the wake signal, then runs every waiting record; a record's "work" blocks until the test
// releases it, so the test decides when a job ends.
class Worker {
 public:
  explicit Worker(jobs::JobQueue& q) : queue_(q), thread_([this] { loop(); }) {}
  ~Worker() {
    stop_.cancel();
    release_all();
    thread_.join();
  }

  void release_all() {
    std::lock_guard lock(m_);
    gate_open_ = true;
    cv_.notify_all();
  }
  void release_one() {
    std::lock_guard lock(m_);
    ++releases_;
    cv_.notify_all();
  }
  // Waits until `n` jobs have started (true) or a second passes.
  bool started(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return ran_.size() >= n; });
  }
  bool finished(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return done_ >= n; });
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(m_);
    return ran_;
  }
  std::vector<rt::CancellationToken> tokens() {
    std::lock_guard lock(m_);
    return tokens_;
  }

 private:
  void loop() {
    while (!stop_.is_cancelled()) {
      if (!queue_.wait_for_work(stop_)) return;
      while (auto job = queue_.take_next()) {
        {
          auto wake = job->cancel.on_cancel([this] {
            std::lock_guard lock(m_);
            cv_.notify_all();
          });
          std::unique_lock lock(m_);
          ran_.push_back(job->job_id.value_or(""));
          tokens_.push_back(job->cancel);
          cv_.notify_all();
          cv_.wait(lock, [&] { return gate_open_ || releases_ > 0 || job->cancel.is_cancelled(); });
          if (releases_ > 0) --releases_;
        }
        queue_.finish_current();
        std::lock_guard lock(m_);
        ++done_;
        cv_.notify_all();
      }
    }
  }

  jobs::JobQueue& queue_;
  rt::CancellationToken stop_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> ran_;
  std::vector<rt::CancellationToken> tokens_;
  bool gate_open_ = false;
  int releases_ = 0;
  std::size_t done_ = 0;
  std::thread thread_;
};

TEST(JobQueue, RunsJobsInPushOrderAndNeverLosesAPushMadeWhileBusy) {
  jobs::JobQueue q;
  Worker w(q);
  q.push(record("first"));
  ASSERT_TRUE(w.started(1));
  // Ten pushes while the worker is busy leave one remembered wake signal; all ten still run.
  for (int i = 0; i < 10; ++i) q.push(record("j" + std::to_string(i)));
  w.release_all();
  ASSERT_TRUE(w.finished(11));
  auto ran = w.ran();
  ASSERT_EQ(ran.size(), 11u);
  EXPECT_EQ(ran[0], "first");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ran[i + 1], "j" + std::to_string(i));
  EXPECT_EQ(q.current_job_id(), std::nullopt);
}

TEST(JobQueue, CancelTakesAWaitingJobOutAndSignalsOnlyTheRunningOne) {
  jobs::JobQueue q;
  Worker w(q);
  auto running = record("running");
  const rt::CancellationToken builder_token = running.cancel;
  q.push(std::move(running));
  ASSERT_TRUE(w.started(1));
  EXPECT_EQ(q.current_job_id(), "running");

  q.push(record("a"));
  q.push(record("b"));
  q.push(record("c"));
  q.push(record("b"));  // the same id twice: only the one nearer the front goes
  int announced = 0;
  EXPECT_EQ(q.cancel("b", [&] { ++announced; }), jobs::CancelOutcome::removed_from_queue);
  EXPECT_EQ(q.waiting_ids(), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(announced, 0);  // only a running job is announced as stopping

  // The running job: its published token is cancelled, not the one its builder made; the
  // announcement comes first, while the job cannot yet have seen the cancel.
  std::optional<bool> cancelled_when_announced;
  EXPECT_EQ(q.cancel("running", [&] { cancelled_when_announced = w.tokens()[0].is_cancelled(); }),
            jobs::CancelOutcome::signalled_running);
  EXPECT_EQ(cancelled_when_announced, false);
  EXPECT_EQ(q.waiting(), 3u);
  ASSERT_TRUE(w.finished(1));
  EXPECT_TRUE(w.tokens()[0].is_cancelled());
  EXPECT_FALSE(builder_token.is_cancelled());
  EXPECT_EQ(q.cancel("running"), jobs::CancelOutcome::not_found);
  EXPECT_EQ(q.cancel("unknown"), jobs::CancelOutcome::not_found);

  w.release_all();
  ASSERT_TRUE(w.finished(4));
  EXPECT_EQ(w.ran(), (std::vector<std::string>{"running", "a", "c", "b"}));
}

TEST(JobQueue, ARecordWithoutIdRunsButCannotBeCancelled) {
  jobs::JobQueue q;
  jobs::QueuedJob anonymous;
  anonymous.path = "/media/a.wav";
  q.push(std::move(anonymous));
  EXPECT_EQ(q.cancel(""), jobs::CancelOutcome::not_found);
  auto taken = q.take_next();
  ASSERT_TRUE(taken);
  EXPECT_EQ(q.current_job_id(), std::nullopt);
  EXPECT_EQ(q.cancel(""), jobs::CancelOutcome::not_found);
  EXPECT_FALSE(q.take_next());
}

}  // namespace
