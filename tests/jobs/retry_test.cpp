// Retrying a job and transcribing a recording again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/retry.hpp"
#include "settings/setters.hpp"
#include "settings/settings_state.hpp"
#include "jobs_test_util.hpp"

namespace jobs_test {
namespace {

// Covers two ways to run a job again: a retry reuses the failed or cancelled row, while
// transcribing again adds a new row and leaves the old one as it was. Both look for the media
// file, choose a model and push a record on the queue, which the tests read with drain_queue() or
// count with waiting(). Calls go either through the command table, with ok() and error(), or
// straight to the operation with ctx(), where installed_models_ decides what counts as installed.
class Retry : public JobsApp {
 protected:
  void SetUp() override {
    // GoogleTest calls only this override, so the base set-up has to be called by hand.
    JobsApp::SetUp();
    // A real file, because both operations refuse a job whose original file is gone.
    media_ = make_media(dir_.path(), "wav").string();
  }
  Json again(const std::string& job, std::optional<std::string> engine = std::nullopt) {
    Json r = Json::object();
    r["jobId"] = job;
    // Without an engine the key is left out altogether, not sent as null.
    if (engine) r["engine"] = *engine;
    return Json{{"request", r}};
  }
  // transcribe_again through the operation itself, so the installed models are the test's.
  tl::Result<std::string> transcribe_again(const std::string& job, std::optional<std::string> engine = std::nullopt) {
    return jobs::transcribe_again(ctx(), {job, std::move(engine)});
  }
  std::string media_;
};

TEST_F(Retry, PutsAFailedOrCancelledJobBackOnTheQueue) {
  insert_job("j1", "cancelled", media_, 1000);
  // The update sets two groups of columns: traces of the last run, which the retry must clear, and
  // the person's choices, which it must carry into the queued record.
  exec("UPDATE jobs SET error_code = 'x', error_message = 'y', stage = 'vad', progress_pct = 50, finished_at = 5, "
       "max_speakers = 3, paragraph_style = 'Speaker', language = 'Auto', hotwords_json = 'Anna', diarization_enabled = 1");
  EXPECT_EQ(ok("retry_job", {{"jobId", "j1"}}), nullptr);
  // Each cleared column reads as one dash, so five dashes mean five NULLs. Without COALESCE a
  // single NULL would make the whole joined text NULL.
  EXPECT_EQ(text("SELECT status || '|' || COALESCE(error_code, '-') || COALESCE(error_message, '-') || "
                 "COALESCE(stage, '-') || COALESCE(progress_pct, '-') || COALESCE(finished_at, '-') FROM jobs"),
            "queued|-----");
  EXPECT_GT(integer("SELECT updated_at FROM jobs"), 1000);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"event":"log","level":"info","message":"retrying job j1","job_id":"j1"})");

  auto queued = drain_queue();
  ASSERT_EQ(queued.size(), 1u);
  const auto& q = queued[0];
  EXPECT_EQ(q.max_speakers, 3u);
  EXPECT_EQ(q.language, "Auto");  // only the exact "auto" means detection
  // The stored 'Speaker' is read as the balanced style and does not fail the retry.
  EXPECT_EQ(q.paragraph_style, jobs::ParagraphStyle::balanced);
  EXPECT_EQ(q.vocabulary.hotwords, "Anna");
  EXPECT_TRUE(q.diarization);
  EXPECT_TRUE(q.use_vad);
  EXPECT_EQ(q.performance_mode, jobs::PerformanceMode::auto_);
  EXPECT_TRUE(q.whisper_threads.has_value());
}

// A retry runs on the stored model while it is installed; otherwise on what a new job would get now,
// so a model placed by hand after the failure serves the retry.
TEST_F(Retry, ARetryChoosesItsModelAsANewJobWould) {
  struct Case {
    const char* stored;
    const char* language;
    std::vector<std::string> installed;
    const char* runs_on;
  };
  // In order: the stored model is installed and stays, although a larger one is there too; it is
  // missing and the installed one takes over; a missing Parakeet model gives way to a Whisper one;
  // and with nothing installed the job is still queued, on whisper-large-v3-turbo.
  const Case cases[] = {
      {"whisper-small", "auto", {"whisper-small", "whisper-large-v3-turbo"}, "whisper-small"},
      {"whisper-large-v3-turbo", "auto", {"whisper-small"}, "whisper-small"},
      {"parakeet-ultra", "de", {"whisper-medium"}, "whisper-medium"},
      {"whisper-small", "en", {}, "whisper-large-v3-turbo"},
  };
  // The engine is fixed here so that the expected models do not hang on the default setting.
  ASSERT_TRUE(tl::settings::set_asr_engine(*state().settings, "whisper"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + std::string(" with ") + std::to_string(c.installed.size()) + " installed");
    // Rows of earlier cases stay in the table, so each case needs its own id, r1 to r4.
    const std::string id = "r" + std::to_string(++n);
    insert_job(id, "error", media_);
    exec("UPDATE jobs SET model_id = '" + std::string(c.stored) + "', language = '" + c.language + "' WHERE id = '" +
         id + "'");
    installed_models_ = c.installed;
    auto retried = jobs::retry_job(ctx(), id);
    ASSERT_TRUE(retried) << retried.error();
    // The choice must reach both the row and the queued record; the worker and the job list would
    // otherwise disagree on the model.
    EXPECT_EQ(text("SELECT model_id FROM jobs WHERE id = '" + id + "'"), c.runs_on);
    // Draining in each pass keeps the count at one for the next case.
    auto queued = drain_queue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].model_id, c.runs_on);
  }

  // A document has no speech model to choose.
  insert_job("doc", "error", media_);
  // The speaker flag is set on purpose, to show that a document drops it even when its row asks
  // for it.
  exec("UPDATE jobs SET model_id = 'n/a', source_kind = 'document', diarization_enabled = 1 WHERE id = 'doc'");
  ASSERT_TRUE(jobs::retry_job(ctx(), "doc"));
  EXPECT_EQ(text("SELECT model_id FROM jobs WHERE id = 'doc'"), "n/a");
  // Nor voice detection, speaker labels or the parallel speech path.
  auto queued = drain_queue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_FALSE(queued[0].use_vad);
  EXPECT_FALSE(queued[0].diarization);
  EXPECT_FALSE(queued[0].parallel);
}

TEST_F(Retry, RefusesWhatCannotRunAgain) {
  // The status doubles as the job id, so one string serves the insert, the message and the lookup.
  for (std::string status : {"done", "queued", "running"}) {
    insert_job(status, status, media_);
    EXPECT_EQ(error("retry_job", {{"jobId", status}}),
              "job " + status + " is not retryable (status must be error or cancelled)");
    EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + status + "'"), status);
  }
  insert_job("moved", "error", "/gone/a.wav");
  exec("UPDATE jobs SET error_message = 'boom' WHERE id = 'moved'");
  EXPECT_EQ(error("retry_job", {{"jobId", "moved"}}), "original file no longer exists at /gone/a.wav");
  // The refusal comes before anything is cleared, so the earlier error message is still there.
  EXPECT_EQ(text("SELECT error_message FROM jobs WHERE id = 'moved'"), "boom");
  // The path exists but is a folder, and only a file counts as the original.
  insert_job("dir", "error", dir_.path().string());
  EXPECT_EQ(error("retry_job", {{"jobId", "dir"}}), "original file no longer exists at " + dir_.path().string());
  EXPECT_EQ(error("retry_job", {{"jobId", "nope"}}), "job not found: nope");
  EXPECT_EQ(queue().waiting(), 0u);
}

TEST_F(Retry, QueuedRecordFromARowWithUnreadableVariantsKeepsTheTerm) {
  insert_job("j1", "error", media_);
  // These two values stand for "no choice": 'auto' and 0 both arrive in the queued record as an
  // absent value.
  exec("UPDATE jobs SET language = 'auto', max_speakers = 0");
  // The term belongs to this job alone, and its variants are not valid JSON.
  exec("INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at) VALUES ('T', 'jargon', 'job', 'j1', 'nope', 1)");
  EXPECT_EQ(ok("retry_job", {{"jobId", "j1"}}), nullptr);
  auto queued = drain_queue();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_EQ(queued[0].vocabulary.terms.size(), 1u);  // unreadable variants read as none
  EXPECT_EQ(queued[0].vocabulary.terms[0].term, "T");
  EXPECT_TRUE(queued[0].vocabulary.terms[0].variants.empty());
  EXPECT_EQ(queued[0].language, std::nullopt);
  EXPECT_EQ(queued[0].max_speakers, std::nullopt);
}

TEST_F(Retry, TranscribeAgainMakesASecondJobForTheSameRecording) {
  // The folder and the preparation exist as rows, so the job refers to something real when the new
  // job takes over both links.
  exec("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Team', 1, 1)");
  exec("INSERT INTO meeting_preps (id, title, created_at, updated_at) VALUES ('p1', 'Prep', 1, 1)");
  insert_job("old", "done", media_);
  exec("UPDATE jobs SET name = 'Interview', folder_id = 'f1', origin = 'meeting', prep_id = 'p1', language = 'de'");
  installed_models_ = {"whisper-small"};

  auto first = transcribe_again("old", "whisper");
  ASSERT_TRUE(first) << first.error();
  // Starts with a space because it is appended to each SELECT below.
  const std::string where = " FROM jobs WHERE id = '" + *first + "'";
  EXPECT_EQ(text("SELECT name" + where), "Interview (Whisper)");
  EXPECT_EQ(text("SELECT folder_id" + where), "f1");
  EXPECT_EQ(text("SELECT origin" + where), "meeting");
  EXPECT_EQ(text("SELECT prep_id" + where), "p1");
  EXPECT_EQ(text("SELECT model_id" + where), "whisper-small");
  EXPECT_EQ(text("SELECT original_path" + where), media_);
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'old'"), "done");

  // Twice: two new jobs. Without an engine the label is "again".
  auto second = transcribe_again("old");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(text("SELECT name FROM jobs WHERE id = '" + *second + "'"), "Interview (again)");
  // Nothing has been drained since the start of the test, so the count grows with each new job:
  // two here, four at the end.
  EXPECT_EQ(queue().waiting(), 2u);

  // Through the command table too.
  const Json answer = ok("transcribe_again", again("old", "whisper"));
  EXPECT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer["job_id"].get<std::string>().size(), 36u);

  // The new job is queued before the link to the preparation: a failing link does not fail it.
  exec("CREATE TRIGGER refuse_prep BEFORE UPDATE OF prep_id ON jobs BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The trigger stops only updates of prep_id. The insert of the new row passes, the link after it
  // fails, and the job stays queued with no preparation.
  auto unlinked = transcribe_again("old", "whisper");
  ASSERT_TRUE(unlinked) << unlinked.error();
  EXPECT_EQ(text("SELECT COALESCE(prep_id, 'none') FROM jobs WHERE id = '" + *unlinked + "'"), "none");
  EXPECT_EQ(queue().waiting(), 4u);
}

TEST_F(Retry, TranscribeAgainWithParakeet) {
  insert_job("de", "done", media_);
  exec("UPDATE jobs SET language = 'de', model_id = 'parakeet-ultra', name = 'Call' WHERE id = 'de'");
  // Both models are installed, so keeping parakeet-ultra is a choice and not the only way out.
  installed_models_ = {"parakeet-ultra", "whisper-small"};
  auto id = transcribe_again("de");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(text("SELECT model_id || ' ' || name FROM jobs WHERE id = '" + *id + "'"), "parakeet-ultra Call (again)");

  const std::string refused = "Vizudavo Vurer does not transcribe this recording's language, or is not downloaded";
  insert_job("sv", "done", media_);
  exec("UPDATE jobs SET language = 'sv' WHERE id = 'sv'");
  // parakeet-ultra is still installed here, so it is the language 'sv' that causes the refusal.
  auto sv = transcribe_again("sv", "parakeet");
  ASSERT_FALSE(sv);
  EXPECT_EQ(sv.error(), refused);

  insert_job("auto", "done", media_);
  // Now the model is what is missing. Naming the engine rules out a quiet switch to the installed
  // Whisper model.
  installed_models_ = {"whisper-small"};
  auto missing = transcribe_again("auto", "parakeet");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), refused);
  // The three inserted rows and the one successful copy make four, so neither refusal left a row
  // behind.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 4);
}

TEST_F(Retry, TranscribeAgainRefusesDocumentsAndMissingFiles) {
  insert_job("doc", "done", media_);
  // The file of this job exists, so the refusal can only come from its kind.
  exec("UPDATE jobs SET source_kind = 'document' WHERE id = 'doc'");
  EXPECT_EQ(error("transcribe_again", again("doc")), "only a recording can be transcribed again");
  insert_job("gone", "done", "/gone.wav");
  EXPECT_EQ(error("transcribe_again", again("gone")), "original file no longer exists at /gone.wav");
  EXPECT_EQ(error("transcribe_again", again("nope")), "job not found: nope");
  // An empty request is turned down while its fields are read, before any job is looked up.
  EXPECT_NE(error("transcribe_again", Json{{"request", Json::object()}}).find("missing field `jobId`"),
            std::string::npos);
}

}  // namespace
}  // namespace jobs_test
