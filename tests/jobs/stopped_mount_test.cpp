// A job whose media lies on a mount that stopped answering: the commands that look at its file end
// with an error within their deadline and hold up no other command, and a command whose caller was
// answered "stopped" never takes effect once the mount (or the library's lock) answers again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/command_table.hpp"
#include "jobs_test_util.hpp"
#include "support/dispatched_answers.hpp"
#include "support/env_guard.hpp"
#include "support/stopped_mount.hpp"
#include "util/runtime/thread_pool.hpp"

namespace jobs_test {
namespace {

namespace fs = std::filesystem;

using Answers = talvora_test::DispatchedAnswers;

std::string error_of(const std::optional<tl::app::CommandResult>& r) {
  if (!r) return "(no answer)";
  if (*r) return "(succeeded: " + r->value().dump() + ")";
  return talvora_test::error_text(r->error());
}

class StoppedMountJobs : public JobsApp {
 protected:
  void add_segment(const std::string& job_id) {
    exec("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('" + job_id +
         "', 0, 0, 1, 'S', 'hello')");
  }
  // What a person asks for while the mount hangs: the job list, the job "fine" and an edit of its
  // segment.
  void ask_quick_calls(Answers& answers, std::int64_t segment) {
    answers.invoke(state(), "get_job", "get_job", {{"jobId", "fine"}});
    answers.invoke(state(), "list_jobs", "list_jobs", Json::object());
    answers.invoke(state(), "update_segment", "update_segment",
                   {{"request",
                     {{"job_id", "fine"},
                      {"segment_id", segment},
                      {"text", "hello there"},
                      {"words_json", "[]"},
                      {"expected_edit_version", 0}}}});
  }
  static void expect_answered(Answers& answers, std::initializer_list<const char*> labels) {
    for (const char* label : labels) {
      SCOPED_TRACE(label);
      const auto answer = answers.wait(label);
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->has_value()) << error_of(answer);
    }
  }
};

TEST_F(StoppedMountJobs, AFileThatDoesNotAnswerEndsItsCommandAndHoldsUpNoOther) {
  talvora_test::StoppedMount mount(dir_.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  insert_job("stuck", "done", mount.file().string());
  insert_job("fine", "done", make_media(dir_.path(), "wav").string());
  add_segment("fine");
  const fs::path recording = data_dir() / "recordings" / "rec" / "recording.wav";
  fs::create_directories(recording.parent_path());
  talvora_test::write_file(recording, "the recording");
  insert_job("gone", "done", recording.string());
  const std::int64_t segment = integer("SELECT id FROM segments WHERE job_id = 'fine'");

  mount.stop();
  Answers answers;
  answers.invoke(state(), "stuck get_job", "get_job", {{"jobId", "stuck"}});
  answers.invoke(state(), "stuck retry_job", "retry_job", {{"jobId", "stuck"}});
  ASSERT_TRUE(talvora_test::eventually([] { return talvora_test::StoppedMount::looks_waiting() >= 2; }));

  // Asked while both looks at the stuck file hang, and answered while the daemon is still stopped.
  ask_quick_calls(answers, segment);
  answers.invoke(state(), "delete_job", "delete_job", {{"jobId", "gone"}});
  ASSERT_NO_FATAL_FAILURE(expect_answered(answers, {"get_job", "list_jobs", "update_segment", "delete_job"}));
  EXPECT_EQ(answers.wait("get_job")->value()["media_available"], true);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE id = 'gone'"), 0);
  // Which jobs use the recording could not be told while a job's file did not answer: it stays.
  EXPECT_TRUE(fs::exists(recording));

  // The commands on the stuck job end by themselves, with what stopped them.
  EXPECT_NE(error_of(answers.wait("stuck get_job")).find("get job stuck: its media file did not answer"),
            std::string::npos)
      << error_of(answers.wait("stuck get_job"));
  EXPECT_NE(error_of(answers.wait("stuck retry_job")).find("its media file did not answer"), std::string::npos)
      << error_of(answers.wait("stuck retry_job"));
  mount.resume();
}

TEST_F(StoppedMountJobs, ACommandAnsweredStoppedNeverTakesEffectLater) {
  talvora_test::StoppedMount mount(dir_.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  const fs::path local = make_media(dir_.path(), "wav");
  insert_job("relinked", "done", local.string());
  insert_job("failed", "error", mount.file().string());
  insert_job("again", "done", mount.file().string());
  exec("UPDATE jobs SET source_kind = 'audio'");

  mount.stop();
  Answers answers;
  answers.invoke(
      state(), "relink", "relink_job_media",
      {{"request", {{"job_id", "relinked"}, {"path", mount.file().string()}, {"copy_into_library", false}}}});
  answers.invoke(state(), "relink copy", "relink_job_media",
                 {{"request", {{"job_id", "relinked"}, {"path", mount.file().string()}}}});
  answers.invoke(state(), "retry", "retry_job", {{"jobId", "failed"}});
  answers.invoke(state(), "again", "transcribe_again", {{"request", {{"jobId", "again"}}}});
  // Every one of them is looking at the file when Morvane shuts down.
  ASSERT_TRUE(talvora_test::eventually([] { return talvora_test::StoppedMount::looks_waiting() >= 4; }));

  state().shutdown.cancel();
  for (const char* label : {"relink", "relink copy", "retry", "again"}) {
    EXPECT_NE(error_of(answers.wait(label)).find("stopped: Morvane is shutting down"), std::string::npos)
        << label << ": " << error_of(answers.wait(label));
  }
  // The mount answers again; whatever the bodies still do ends before the rows are read.
  mount.resume();
  state().commands->wait_idle();

  EXPECT_EQ(text("SELECT original_path || '|' || COALESCE(local_copy_path, 'NULL') FROM jobs WHERE id = 'relinked'"),
            local.string() + "|NULL");
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'failed'"), "error");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 3);
  EXPECT_EQ(queue().waiting(), 0u);
  EXPECT_FALSE(fs::exists(data_dir() / "imported" / "relinked" / "a.wav"));
}

// A body whose caller was answered "stopped" while it waited for the library's lock, which another
// command held: once the lock comes free, the body changes nothing.
TEST_F(StoppedMountJobs, ABodyStoppedWhileItWaitsForTheLibraryChangesNothingLater) {
  const fs::path local = make_media(dir_.path(), "wav");
  const fs::path moved = make_media(dir_.path() / "moved", "wav");
  insert_job("relinked", "done", local.string());

  Answers answers;
  {
    auto held = state().db->lock();
    ASSERT_TRUE(held);
    answers.invoke(state(), "relink", "relink_job_media",
                   {{"request", {{"job_id", "relinked"}, {"path", moved.string()}, {"copy_into_library", false}}}});
    ASSERT_TRUE(talvora_test::eventually([&] { return held->conn().waiting_holders() >= 1; }));
    state().shutdown.cancel();
    EXPECT_NE(error_of(answers.wait("relink")).find("stopped: Morvane is shutting down"), std::string::npos)
        << error_of(answers.wait("relink"));
  }
  state().commands->wait_idle();
  EXPECT_EQ(text("SELECT original_path || '|' || COALESCE(local_copy_path, 'NULL') FROM jobs WHERE id = 'relinked'"),
            local.string() + "|NULL");
}

TEST_F(StoppedMountJobs, AModelsFolderThatDoesNotAnswerEndsItsLooksAndHoldsUpNoOther) {
  talvora_test::StoppedMount mount(dir_.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  // Two command threads, as a small machine has: looks at the folder that held one would starve
  // the quick commands.
  state().commands->set_task_pool(std::make_shared<tl::util::runtime::ThreadPool>(
      tl::util::runtime::ThreadPool::Options{.name = "command", .min_threads = 2, .max_threads = 2}));
  insert_job("failed", "error", make_media(dir_.path(), "wav", "failed.wav").string());
  exec("UPDATE jobs SET source_kind = 'audio', model_id = 'whisper-small'");
  insert_job("fine", "done", make_media(dir_.path(), "wav", "fine.wav").string());
  add_segment("fine");
  const std::int64_t segment = integer("SELECT id FROM segments WHERE job_id = 'fine'");
  talvora_test::EnvGuard env("TALVORA_MODELS_DIR", mount.file().parent_path().string());

  mount.stop();
  Answers answers;
  answers.invoke(state(), "speech models 1", "get_speech_models", Json::object());
  answers.invoke(state(), "speech models 2", "get_speech_models", Json::object());
  answers.invoke(state(), "list_models", "list_models", Json::object());
  answers.invoke(state(), "speaker model", "get_speaker_model_status", Json::object());
  answers.invoke(state(), "retry_job", "retry_job", {{"jobId", "failed"}});
  ASSERT_TRUE(talvora_test::eventually([] { return talvora_test::StoppedMount::looks_waiting() >= 3; }));

  ask_quick_calls(answers, segment);
  ASSERT_NO_FATAL_FAILURE(expect_answered(answers, {"get_job", "list_jobs", "update_segment"}));
  for (const char* label : {"speech models 1", "speech models 2", "list_models", "speaker model", "retry_job"}) {
    EXPECT_NE(error_of(answers.wait(label)).find("look at the models folder"), std::string::npos)
        << label << ": " << error_of(answers.wait(label));
  }
  // The retry that could not choose its model changed nothing.
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'failed'"), "error");
  EXPECT_EQ(queue().waiting(), 0u);
  mount.resume();
  state().commands->wait_idle();
}

TEST_F(StoppedMountJobs, ExportsIntoAFolderThatDoesNotAnswerEndByTheirBoundAndHoldUpNoOther) {
  talvora_test::StoppedMount mount(dir_.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  insert_job("fine", "done", make_media(dir_.path(), "wav", "fine.wav").string());
  add_segment("fine");
  const std::int64_t segment = integer("SELECT id FROM segments WHERE job_id = 'fine'");
  const std::string folder = (mount.file().parent_path() / "exports").string();

  mount.stop();
  Answers answers;
  // More than the blocking pool has threads.
  constexpr int kExports = 70;
  for (int i = 0; i < kExports; ++i) {
    answers.invoke(state(), "export " + std::to_string(i), "export_job",
                   {{"request", {{"job_id", "fine"}, {"format", i % 2 ? "srt" : "txt"}, {"dest_dir", folder}}}});
  }
  ASSERT_TRUE(talvora_test::eventually([] { return talvora_test::StoppedMount::looks_waiting() >= 1; }));

  ask_quick_calls(answers, segment);
  ASSERT_NO_FATAL_FAILURE(expect_answered(answers, {"get_job", "list_jobs", "update_segment"}));
  // Each export ends by itself, long before its command's deadline, saying what stopped it.
  for (int i = 0; i < kExports; ++i) {
    const std::string label = "export " + std::to_string(i);
    EXPECT_NE(error_of(answers.wait(label)).find("look at the export folder: no answer within"), std::string::npos)
        << label << ": " << error_of(answers.wait(label));
  }
  mount.resume();
  state().commands->wait_idle();
}

TEST_F(StoppedMountJobs, ABundleTransferStuckOnTheFolderEndsWhenCancelled) {
  talvora_test::StoppedMount mount(dir_.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  insert_job("fine", "done", make_media(dir_.path(), "wav", "fine.wav").string());
  add_segment("fine");
  const std::string on_mount = mount.file().parent_path().string();

  mount.stop();
  Answers answers;
  answers.invoke(state(), "export", "export_ostrel_bundle",
                 {{"request", {{"job_ids", {"fine"}}, {"destination", on_mount + "/out.ostrel"}}}});
  answers.invoke(state(), "import", "import_ostrel_bundle", {{"request", {{"path", on_mount + "/in.ostrel"}}}});
  ASSERT_TRUE(talvora_test::eventually([] { return talvora_test::StoppedMount::looks_waiting() >= 1; }))
      << error_of(answers.wait("export")) << " / " << error_of(answers.wait("import"));
  answers.invoke(state(), "cancel", "cancel_bundle_transfer", Json::object());
  const auto cancelled = answers.wait("cancel");
  EXPECT_TRUE(cancelled && cancelled->has_value()) << error_of(cancelled);
  EXPECT_EQ(error_of(answers.wait("export")), "Export cancelled — no file was written.");
  EXPECT_NE(error_of(answers.wait("import")).find("Import cancelled"), std::string::npos)
      << error_of(answers.wait("import"));
  mount.resume();
  state().commands->wait_idle();
}

}  // namespace
}  // namespace jobs_test
