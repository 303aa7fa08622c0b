// Start-up job recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs/recovery.hpp"
#include "jobs_test_util.hpp"

namespace jobs_test {
namespace {

// Checks start-up recovery both by calling it on rows inserted straight into the table and by
// starting the app twice on one data folder. The start time handed to recover() separates rows an
// earlier run left from rows this run wrote. A test fills the table, recovers, then looks at both
// the queue and the table, because a requeued row keeps the status 'queued' and only the queue
// shows that it was pushed.
class Recovery : public JobsApp {
 protected:
  // This run started at `started_ms`; the rows the tests insert are older unless they say otherwise.
  void recover(std::int64_t started_ms = 1'000'000) {
    jobs::recover_startup_jobs(dbs(), queue(), *probe_, started_ms);
  }
};

TEST_F(Recovery, FailsInterruptedJobsAndRequeuesWaitingOnesOldestFirst) {
  insert_job("late", "queued", "/a.wav", 300);
  // early-1 and early-2 share the time 100 and must come out before late at 300, though late was
  // inserted first.
  insert_job("early-1", "queued", "/b.wav", 100);
  insert_job("early-2", "queued", "/c.wav", 100);
  insert_job("was-running", "running", "/d.wav", 50);
  insert_job("done", "done", "/e.wav", 10);
  // Recovery keeps the stage the job had reached, so 'vad' still ends the joined text below.
  exec("UPDATE jobs SET stage = 'vad', progress_pct = 40 WHERE id = 'was-running'");

  recover();
  EXPECT_EQ(queue().waiting_ids(), (std::vector<std::string>{"early-1", "early-2", "late"}));
  EXPECT_EQ(text("SELECT status || '|' || error_code || '|' || error_message || '|' || stage FROM jobs WHERE id = "
                 "'was-running'"),
            "error|interrupted|The app closed while this job was running. Retry to run it again.|vad");
  EXPECT_EQ(integer("SELECT finished_at - updated_at FROM jobs WHERE id = 'was-running'"), 0);
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'late'"), "queued");
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'done'"), "done");

  // Nothing left to do: nothing pushed.
  drain_queue();
  // The queue was emptied first, so waiting() counts only what the second call pushes.
  exec("UPDATE jobs SET status = 'done'");
  recover();
  EXPECT_EQ(queue().waiting(), 0u);
}

// Recovery runs beside the first commands: a job this run queued (and maybe started) before the
// recovery read the table is not queued a second time, nor failed as interrupted.
TEST_F(Recovery, RowsThisRunHasTouchedAreLeftToIt) {
  insert_job("left-queued", "queued", "/a.wav", 4000);
  insert_job("left-running", "running", "/b.wav", 4000);
  // A time equal to the start counts as this run's: 5000 against 5000 is left alone, while 4000 is
  // recovered.
  insert_job("new-queued", "queued", "/c.wav", 5000);
  insert_job("new-running", "running", "/d.wav", 5001);
  recover(5000);
  EXPECT_EQ(queue().waiting_ids(), (std::vector<std::string>{"left-queued"}));
  EXPECT_EQ(text("SELECT group_concat(id || '=' || status, ',') FROM (SELECT id, status FROM jobs ORDER BY id)"),
            "left-queued=queued,left-running=error,new-queued=queued,new-running=running");
}

TEST_F(Recovery, OneUnreadableQueuedRowDiscardsTheWholeSelection) {
  insert_job("ok", "queued");
  insert_job("bad", "queued", "/b.wav", 2000);
  insert_job("running", "running");
  // SQLite stores this text in place of a number, and decoding the row then fails.
  exec("UPDATE jobs SET max_speakers = 'many' WHERE id = 'bad'");
  auto step = dbs().with([&](db::Conn& c) { return jobs::recover_jobs_step(c, *probe_, 1'000'000); });
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().starts_with("decode queued job: ")) << step.error();
  recover();
  EXPECT_EQ(queue().waiting(), 0u);
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'running'"), "error");
}

TEST(RecoveryAtStart, JobsLeftQueuedByTheLastRunAreQueuedAgain) {
  talvora_test::TempDir dir;
  {
    // Background tasks stay off so that the row is still 'queued' when this scope ends and the
    // second start finds it.
    auto first = tl::startup::headless_start({.data_dir = dir.path(), .start_background_tasks = false});
    ASSERT_TRUE(first) << first.error();
    auto r = first->state().db->with([](db::Conn& c) {
      return c.execute(
          "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
          "created_at, updated_at) VALUES ('left', 'left', '/a.wav', 'auto', 0, 0, 'whisper-small', 'queued', 1, 1)");
    });
    ASSERT_TRUE(r) << r.error();
  }
  auto second = tl::startup::headless_start({.data_dir = dir.path()});
  ASSERT_TRUE(second) << second.error();
  // Queued again, the queue worker runs it: its file does not exist, so it ends failed.
  auto row = [&]() {
    return second->state()
        .db
        ->with([](db::Conn& c) -> tl::Result<std::string> {
          // NULL joined to text gives NULL in SQL, so ifnull keeps the status readable while there
          // is no error message.
          auto st = TRY(c.prepare("SELECT status || ' ' || ifnull(error_message, '') FROM jobs WHERE id = 'left'"));
          if (!TRY(st.step())) return std::string();
          return st.get<std::string>(0);
        })
        .value_or("");
  };
  // The two loops follow the job from queued through running to its end, each giving up after 3000
  // waits of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && row().starts_with("queued"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 3000 && row().starts_with("running"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(row(), "error input file not found: /a.wav");
}

}  // namespace
}  // namespace jobs_test
