// The queue worker and the job run through the real command table, with the decode and recognition
// steps held in the test's hand.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "db/db_state.hpp"
#include "pipeline/job_run.hpp"
#include "pipeline/pipeline_fixture.hpp"
#include "pipeline/pipeline_start.hpp"
#include "pipeline/queue_worker.hpp"
#include "util/runtime/thread_pool.hpp"

namespace pipeline_test {
namespace {

using namespace std::chrono_literals;

// `what` goes into the query as a raw SQL expression, so callers can ask for a column or for a
// comparison such as "finished_at = updated_at". The id is put between quotes as it stands, so it
// must not contain a single quote.
std::string sql_for(std::string_view what, const std::string& id) {
  return fmt::format("SELECT {} FROM jobs WHERE id = '{}'", what, id);
}

TEST_F(PipelineApp, FinishedJobStoresItsTranscriptAndEndsWithDone) {
  start_worker();
  const std::string id = enqueue({{"parallel", false}});
  const Json final = wait_final(id);
  ASSERT_EQ(final.value("event", ""), "done") << final.dump();

  EXPECT_EQ(text(sql_for("status", id)), "done");
  EXPECT_EQ(text(sql_for("detected_language", id)), "en");
  // SQLite does the comparison and gives 1 when the two times are equal, so the finish has to
  // store one and the same time in both columns. A NULL in either would not give 1.
  EXPECT_EQ(integer(sql_for("finished_at = updated_at", id)), 1);
  const Json profile = Json::parse(text(sql_for("pipeline_profile_json", id)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : profile.items()) keys.push_back(k);
  // The expected list is not alphabetical, so this checks the order in which the keys are stored
  // as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "duration_s", "total_ms", "rtf", "diarization", "model_id", "parallel"}));

  // Punctuated on the way in; the speaker got its default name.
  EXPECT_EQ(text("SELECT text FROM segments WHERE job_id = '" + id + "'"), "ask not what your country can do for you.");
  // Compared as raw text: key order, number format and the written-out null for a missing
  // confidence all count. The full stop added to the segment text also has to reach its last word,
  // "you.".
  EXPECT_EQ(text("SELECT words_json FROM segments WHERE job_id = '" + id + "'"),
            R"([{"word":"ask","start":0.1,"end":0.3,"confidence":0.9},{"word":"you.","start":0.7,"end":0.9,"confidence":null}])");
  EXPECT_EQ(text("SELECT display_name FROM speakers WHERE job_id = '" + id + "'"), "Speaker 1");

  // Progress in order, the final event last.
  std::vector<std::string> trail;
  // Other kinds of event are skipped, so log messages between the steps do not disturb the trail.
  // The percent is read as a double, and fmt prints 100.0 as "100".
  for (const auto& e : events_of(id)) {
    const std::string kind = e["event"];
    if (kind == "progress") trail.push_back(fmt::format("{} {}", e["stage"].get<std::string>(), e["percent"].get<double>()));
    if (kind == "done") trail.push_back("done");
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"decode 0", "decode 100", "done"}));

  EXPECT_EQ(keep_awake_->begun(), std::vector<std::string>{"Talvora transcription"});
  EXPECT_EQ(after_->releases, 1);
  EXPECT_EQ(after_->embeddings, 1);  // automatic embedding is on by default
  EXPECT_EQ(after_->playback_copies, 1);
  EXPECT_EQ(after_->follow_ups, 1);
  // The worker ends the job's keep-awake hold and gives the compute permit back once the job's run
  // has returned, just after its done event: a slow machine can read the event first.
  EXPECT_TRUE(talvora_test::eventually([&] { return keep_awake_->held().empty(); }));
  EXPECT_TRUE(talvora_test::eventually([&] { return context().gate->permit_free(); }));
}

TEST_F(PipelineApp, JobsRunOneAtATimeInPushOrderAndWaitForTheComputeGate) {
  // The permit is taken before the worker starts, so the first job cannot get past the gate,
  // however fast the worker is.
  auto held = context().gate->try_acquire();  // another heavy task runs
  ASSERT_TRUE(held);
  start_worker();
  const std::string first = enqueue();
  // Holding after the enqueue is still in time, because the job cannot reach recognition while the
  // test has the permit.
  recognition_.hold();
  // That nothing happens cannot be waited for, so the worker just gets some time to start too
  // early. A slow machine can make this check weaker but cannot make it fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(recognition_.seen().empty());  // waits for the gate
  EXPECT_EQ(text(sql_for("status", first)), "queued");
  held->release();

  // With the first job inside recognition, the next three are pushed while the worker is busy and
  // have to line up behind it.
  ASSERT_TRUE(recognition_.wait_entered(1));
  const std::string second = enqueue();
  const std::string third = enqueue();
  const std::string fourth = enqueue();
  // The test gave its own permit back above, so the one missing here is the worker's.
  EXPECT_FALSE(context().gate->permit_free());
  recognition_.release();
  for (const auto& id : {first, second, third, fourth}) EXPECT_EQ(wait_final(id).value("event", ""), "done");
  std::vector<std::string> order;
  for (const auto& [job, model] : recognition_.seen()) order.push_back(job);
  EXPECT_EQ(order, (std::vector<std::string>{first, second, third, fourth}));
  EXPECT_EQ(keep_awake_->begun().size(), 4u);
  EXPECT_TRUE(talvora_test::eventually([&] { return keep_awake_->held().empty(); }));  // as above
}

TEST_F(PipelineApp, CancelWhileQueuedAndWhileRunning) {
  // Keeps the first job queued, so the first cancel is sure to meet a job that has not started.
  auto held = context().gate->try_acquire();
  ASSERT_TRUE(held);
  start_worker();
  const std::string queued = enqueue();
  EXPECT_EQ(ok("cancel_job", {{"jobId", queued}}), Json(true));
  // Read straight after the command with no waiting: cancelling a queued job has to update the row
  // before the command answers.
  EXPECT_EQ(text(sql_for("status", queued)), "cancelled");
  held->release();

  // Set before the enqueue, since the gate is free now and the job could otherwise run through
  // before the cancel.
  recognition_.hold();
  const std::string running = enqueue();
  ASSERT_TRUE(recognition_.wait_entered(1));
  EXPECT_EQ(text(sql_for("status", running)), "running");
  EXPECT_EQ(ok("cancel_job", {{"jobId", running}}), Json(true));
  // Recognition is never released in this test, so the final event can come only if the cancel
  // itself gets the run out of the held step.
  EXPECT_EQ(wait_final(running).value("event", ""), "cancelled");
  EXPECT_EQ(text(sql_for("status", running)), "cancelled");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM segments"), 0);
  // The slot was emptied (the worker empties it once the run has returned, just after its final
  // event): a second cancel finds nothing.
  EXPECT_TRUE(talvora_test::eventually([&] { return !context().queue->current_job_id(); }));
  EXPECT_EQ(ok("cancel_job", {{"jobId", running}}), Json(false));
  // The cancelled-while-queued job never ran.
  ASSERT_EQ(recognition_.seen().size(), 1u);
  EXPECT_EQ(recognition_.seen()[0].first, running);
}

TEST_F(PipelineApp, CommandsAnswerWhileAJobRuns) {
  start_worker();
  recognition_.hold();
  const std::string id = enqueue();
  ASSERT_TRUE(recognition_.wait_entered(1));
  // A worker that kept the database locked during recognition would block these commands, and the
  // job could not end to free them, because its release comes after the loop.
  for (int i = 0; i < 3; ++i) {
    const Json jobs = ok("list_jobs");
    ASSERT_TRUE(jobs.is_array()) << jobs.dump();
    EXPECT_EQ(ok("get_job", {{"jobId", id}})["job"]["status"], "running");
  }
  recognition_.release();
  EXPECT_EQ(wait_final(id).value("event", ""), "done");
}

// Deleting a job whose run has started: the run ends as cancelled and the row stays gone, whether the
// row went before the run marked it running or while it transcribed.
// The worker writes its job's rows itself, under the library's lock on its own thread: with every
// thread of the blocking pool taken (as by tasks waiting for the permit the worker holds), its job
// still ends and is stored.
TEST_F(PipelineApp, TheWorkerStoresItsJobWithTheBlockingPoolFull) {
  // Queued before the pool is filled, while the worker starts only afterwards, so the whole run
  // takes place without a free pool thread.
  const std::string id = enqueue();
  auto& pool = tl::util::runtime::blocking_pool();
  const std::size_t threads = pool.options().max_threads;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t holding = 0;
  bool let_go = false;
  std::vector<std::future<void>> hogs;
  for (std::size_t i = 0; i < threads; ++i) {
    // Waiting on the condition gives the mutex up but keeps the pool thread, so the tasks can all
    // count themselves in and still fill the pool.
    hogs.push_back(pool.spawn([&] {
      std::unique_lock lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait(lock, [&] { return let_go; });
    }));
  }
  {
    std::unique_lock lock(mutex);
    // The worker must not start earlier: one thread still free could do the storing and hide that
    // the job depends on the pool.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return holding == threads; }));
  }
  start_worker();
  // The final event is awaited before the threads are let go, which is what shows that the job
  // ended without them.
  const Json final = wait_final(id);
  {
    // Changed under the mutex, so that a task between testing `let_go` and going to sleep cannot
    // miss the wake-up.
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
  // The tasks refer to the mutex, the condition and the counters of this function, so they have to
  // end before it returns.
  for (auto& h : hogs) h.get();
  EXPECT_EQ(final.value("event", ""), "done") << final.dump();
  EXPECT_EQ(text(sql_for("status", id)), "done");
  EXPECT_EQ(text("SELECT COUNT(*) FROM segments WHERE job_id = '" + id + "'"), "1");
}

// The two moments are reached in different ways: the early one through a hook that deletes from
// inside the run, the late one from the test's thread once recognition has seen the job.
TEST_F(PipelineApp, DeletingATakenJobEndsTheRunWithoutWritingTheRowAgain) {
  struct Case {
    const char* when;
    bool before_marking;
  };
  for (const Case c : {Case{"before it is marked running", true}, Case{"while it transcribes", false}}) {
    SCOPED_TRACE(c.when);
    // Keeps the late case's job in recognition until it is deleted; without this it could finish
    // and store its rows first.
    recognition_.hold();
    std::string id;
    if (c.before_marking) {
      // The hook asks the queue for the job id instead of using `id`, which the test's thread may
      // not have assigned yet when the worker gets here.
      after_->on_release = [&] {
        // On the worker's thread, after the job was taken and before its row is touched.
        EXPECT_TRUE(ok("delete_job", {{"jobId", state().queue->current_job_id().value_or("")}}).is_null());
      };
    }
    // The first round starts the worker after its hook is in place; the second round goes on with
    // the same worker.
    if (!worker_.joinable()) start_worker();
    id = enqueue();
    if (!c.before_marking) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      // Looks for this job's own id and not for a number of runs, so it does not matter whether
      // the first round's job reached recognition. The check for empty comes first because back()
      // needs an element.
      while ((recognition_.seen().empty() || recognition_.seen().back().first != id) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(ok("delete_job", {{"jobId", id}}).is_null());
    }
    EXPECT_EQ(wait_final(id).value("event", ""), "cancelled");
    // Removed before the next round, whose job would otherwise be deleted at the early moment too.
    after_->on_release = nullptr;
    // Released only after the final event, so the deletion has to end the run by itself. The job
    // after the loop needs recognition open as well.
    recognition_.release();
    EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE id = '" + id + "'"), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM segments WHERE job_id = '" + id + "'"), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM speakers WHERE job_id = '" + id + "'"), 0);
  }
  // The worker goes on with the next job.
  const std::string next = enqueue();
  EXPECT_EQ(wait_final(next).value("event", ""), "done");
}

TEST_F(PipelineApp, ParakeetThatWritesNothingFallsBackToAnInstalledWhisper) {
  struct Case {
    const char* what;
    bool whisper_installed;
    const char* final_event;
    std::size_t runs;
  };
  start_worker();
  // The error kind made by nothing_written is what leads to the fallback. Any other model succeeds
  // with an empty result, so the second run can end with "done".
  recognition_.result = [](jobs::QueuedJob& job) -> pl::RunResult<pl::PathResult> {
    if (job.model_id == "parakeet-ultra")
      return std::unexpected(pl::RunError::nothing_written(std::string(pl::kParakeetWroteNothing)));
    return pl::PathResult{.segments = {}, .speakers = {}, .language = "el"};
  };
  // The order matters: the installed model stays for the rest of the test, so the case without
  // whisper has to come first.
  for (const Case c : {Case{"no whisper installed", false, "error", 1}, Case{"whisper-medium installed", true, "done", 2}}) {
    SCOPED_TRACE(c.what);
    if (c.whisper_installed) install_model("whisper-medium");
    // seen() grows over both cases, so the difference counts this job's runs: 1 when the error is
    // final, 2 when parakeet is followed by whisper.
    const std::size_t before = recognition_.seen().size();
    const std::string id = enqueue({{"model_id", "parakeet-ultra"}});
    const Json final = wait_final(id);
    EXPECT_EQ(final.value("event", ""), c.final_event) << final.dump();
    EXPECT_EQ(recognition_.seen().size() - before, c.runs);
    if (!c.whisper_installed) {
      EXPECT_EQ(final["message"],
                "Vizudavo Vurer wrote nothing for this recording, which usually means it is in a language Vizudavo "
                "Vurer does not support. Download Whisper under Settings \u2192 Transcription, then choose Retry.");
      EXPECT_EQ(text(sql_for("status", id)), "error");
      EXPECT_EQ(text(sql_for("error_code", id)), "pipeline");
    } else {
      EXPECT_EQ(recognition_.seen().back().second, "whisper-medium");
      // The fallback changes the model stored in the row, unlike the low-memory switch, which
      // leaves it alone.
      EXPECT_EQ(text(sql_for("model_id", id)), "whisper-medium");
      bool noticed = false;
      for (const auto& e : events_of(id))
        noticed |= e.value("level", "") == "notice" &&
                   e.value("message", "").ends_with("does not support. Transcribing it with Whisper instead.");
      EXPECT_TRUE(noticed);
    }
  }
}

// A run's end follows the kind of its error: a step failure whose text reads like a cancel or like the
// Parakeet model's empty run ends the job as that failure, with no retry on whisper.
TEST_F(PipelineApp, AFailureEndsAsAFailureWhateverItsTextSays) {
  // With whisper installed a retry would be possible, so the single run counted below shows that
  // none was made.
  install_model("whisper-medium");
  start_worker();
  for (const std::string& message : {std::string("cancelled"), std::string(pl::kParakeetWroteNothing)}) {
    SCOPED_TRACE(message);
    // tl::err carries the text without the nothing-written kind. The message is captured by copy
    // because the function runs on the worker's thread.
    recognition_.result = [message](jobs::QueuedJob&) -> pl::RunResult<pl::PathResult> { return tl::err(message); };
    const std::size_t before = recognition_.seen().size();
    const std::string id = enqueue({{"model_id", "parakeet-ultra"}});
    const Json final = wait_final(id);
    EXPECT_EQ(final.value("event", ""), "error") << final.dump();
    EXPECT_EQ(final.value("message", ""), message);
    EXPECT_EQ(text(sql_for("status", id)), "error");
    EXPECT_EQ(text(sql_for("error_message", id)), message);
    EXPECT_EQ(recognition_.seen().size() - before, 1u);
  }
}

TEST_F(PipelineApp, LowMemoryRunsALighterInstalledModelWithoutChangingTheRow) {
  struct Case {
    std::uint64_t available_mib;
    const char* used;
  };
  install_model("whisper-small");
  start_worker();
  // 0 MiB keeps the chosen model without a warning, just as 65536 MiB does. The middle case is
  // 2048 + 300 = 2348 MiB, the number that appears in the warning.
  for (const Case c : {Case{0, "whisper-large-v3-turbo"}, Case{2048 + 300, "whisper-small"},
                       Case{64 * 1024, "whisper-large-v3-turbo"}}) {
    SCOPED_TRACE(c.available_mib);
    // Set before the enqueue, since the waiting worker may take the job at once.
    available_mib_ = c.available_mib;
    const std::string id = enqueue({{"model_id", "whisper-large-v3-turbo"}});
    EXPECT_EQ(wait_final(id).value("event", ""), "done");
    EXPECT_EQ(recognition_.seen().back().second, c.used);
    EXPECT_EQ(text(sql_for("model_id", id)), "whisper-large-v3-turbo");
    std::vector<std::string> warnings;
    for (const auto& e : events_of(id))
      if (e.value("level", "") == "warn") warnings.push_back(e["message"]);
    if (std::string_view(c.used) == "whisper-small") {
      EXPECT_EQ(warnings, std::vector<std::string>{"Low memory (2348 MiB free): using Whisper Small (multilingual) "
                                                   "instead of Whisper Turbo (multilingual) for this file."});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST_F(PipelineApp, MeetingNotificationIsShownOnlyForASuccessfulJob) {
  start_worker();
  recognition_.result = [](jobs::QueuedJob& job) -> tl::Result<pl::PathResult> {
    if (job.language == "de") return tl::err("recognition failed");
    return pl::PathResult{};
  };
  // Keeps the first job in recognition, and the second queued behind it, until both titles are
  // stored; a job that ended earlier would find no title.
  recognition_.hold();
  const std::string good = enqueue();
  ASSERT_TRUE(recognition_.wait_entered(1));
  const std::string bad = enqueue({{"language", "de"}});
  state().meeting_notifications->insert(good, "Weekly sync");
  state().meeting_notifications->insert(bad, "Board meeting");
  recognition_.release();
  EXPECT_EQ(wait_final(good).value("event", ""), "done");
  const Json failed = wait_final(bad);
  EXPECT_EQ(failed.value("event", ""), "error");
  EXPECT_EQ(failed.value("code", ""), "pipeline");
  EXPECT_EQ(text(sql_for("error_message", bad)), "recognition failed");

  using Shown = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(notifier_->shown(), (Shown{{"Meeting transcript is ready", "Weekly sync"}}));
  // Nothing is left for either job: the failed one's title is dropped too, although it was not
  // shown.
  EXPECT_FALSE(state().meeting_notifications->take(good));
  EXPECT_FALSE(state().meeting_notifications->take(bad));
}

TEST_F(PipelineApp, AFailureIsShownWithDisplayNamesWhileTheLogKeepsTheIds) {
  start_worker();
  recognition_.result = [](jobs::QueuedJob&) -> tl::Result<pl::PathResult> {
    return tl::err(std::string("pipeline: whisper-medium not downloaded (expected at /m/ggml-medium-q5_0.bin)"));
  };
  const std::string id = enqueue();
  const Json failed = wait_final(id);
  // Only the model id is replaced. The file name in the path also contains "medium" but has to
  // stay as it is, and the event and the row get the same text.
  const std::string shown = "pipeline: Whisper Medium (multilingual) not downloaded (expected at /m/ggml-medium-q5_0.bin)";
  EXPECT_EQ(failed.value("message", ""), shown);
  EXPECT_EQ(text(sql_for("error_message", id)), shown);
}

TEST_F(PipelineApp, ParallelJobsTakeTheParallelPathAndDocumentsFailClearly) {
  // Atomic because the worker's thread counts and the test's thread reads.
  std::atomic<int> parallel_runs = 0;
  // Fails with a text of its own, so the job's final message shows which path was taken.
  context().paths.parallel = [&](pl::RunContext&, jobs::QueuedJob&) -> tl::Result<pl::RunReport> {
    ++parallel_runs;
    return tl::err("parallel path ran");
  };
  start_worker();
  const std::string parallel = enqueue({{"parallel", true}});
  EXPECT_EQ(wait_final(parallel).value("message", ""), "parallel path ran");
  EXPECT_EQ(parallel_runs.load(), 1);
  EXPECT_EQ(after_->releases, 0);  // the sequential flavour's steps never ran
  const std::string plain = enqueue();
  EXPECT_EQ(wait_final(plain).value("event", ""), "done");
  EXPECT_EQ(recognition_.seen().size(), 1u);

  // A document goes the document path: a missing file fails the job with the read error.
  exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
       "created_at, updated_at, source_kind) "
       "VALUES ('doc-1', 'notes.txt', '/tmp/notes.txt', 'auto', 0, 0, 'n/a', 'queued', 1, 1, 'document')");
  // The row and the queue record are made by hand and tied together by the id alone; the row is
  // there first so that the run finds something to update.
  jobs::QueuedJob doc;
  doc.job_id = "doc-1";
  doc.path = "/tmp/notes.txt";
  doc.source_kind = "document";
  // The plain job above has already raised the counter, so the document is measured against its
  // present value and not against 0.
  const int releases = after_->releases;
  state().queue->push(std::move(doc));
  const Json final = wait_final("doc-1");
  // This relies on there being no file at /tmp/notes.txt on the machine that runs the test.
  EXPECT_EQ(final.value("message", ""), "io: No such file or directory");
  EXPECT_EQ(text(sql_for("status", "doc-1")), "error");
  EXPECT_EQ(after_->releases, releases);  // no language model released
  EXPECT_EQ(recognition_.seen().size(), 1u);

  // A document whose record says parallel (a retry may rebuild one so) still takes the document path.
  exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
       "created_at, updated_at, source_kind) "
       "VALUES ('doc-2', 'notes.txt', '/tmp/notes.txt', 'auto', 1, 0, 'n/a', 'queued', 1, 1, 'document')");
  jobs::QueuedJob flagged;
  flagged.job_id = "doc-2";
  flagged.path = "/tmp/notes.txt";
  flagged.source_kind = "document";
  flagged.parallel = true;
  flagged.diarization = true;
  state().queue->push(std::move(flagged));
  EXPECT_EQ(wait_final("doc-2").value("message", ""), "io: No such file or directory");
  EXPECT_EQ(parallel_runs.load(), 1);
}

TEST_F(PipelineApp, ClosingTheApplicationDuringAJobMarksItInterrupted) {
  start_worker();
  recognition_.hold();
  const std::string id = enqueue();
  ASSERT_TRUE(recognition_.wait_entered(1));
  // Recognition is still held, so stopping has to break off the run. The checks below do not wait,
  // so the row and the keep-awake hold must be settled when this returns.
  stop_worker();
  EXPECT_EQ(text(sql_for("status", id)), "error");
  EXPECT_EQ(text(sql_for("error_code", id)), "interrupted");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM segments"), 0);
  EXPECT_TRUE(keep_awake_->held().empty());
}

TEST_F(PipelineApp, AJobWithoutIdRunsAndWritesNoRow) {
  start_worker();
  jobs::QueuedJob test_run;
  test_run.path = media_.string();
  test_run.source_kind = "audio";
  test_run.model_id = "whisper-small";
  // SQLite's total_changes() counts the rows changed since the connection was opened, so a row
  // that was written and then deleted would show as well.
  const std::int64_t rows = integer("SELECT total_changes()");
  state().queue->push(std::move(test_run));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Without a job id there is nothing to give wait_final, so the application's events are
    // searched for the exact payload, which carries no id either.
    for (const auto& e : app_->events().events())
      done |= e.name == "transcription-event" && e.payload_json == R"({"event":"done"})";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(integer("SELECT total_changes()"), rows);
}

}  // namespace
}  // namespace pipeline_test
