// A job whose media lies on a mount that stopped answering: the worker's looks at the file and its
// decode end with the job's cancel, and the queue goes on to the next job.
#include <gtest/gtest.h>

#include <future>

#include "pipeline/decode.hpp"
#include "pipeline_fixture.hpp"
#include "support/stopped_mount.hpp"

namespace pipeline_test {
namespace {

namespace fs = std::filesystem;

class StalledMediaJob : public PipelineApp {
 protected:
  // A queued job over `media` with its row, as enqueue_job leaves one.
  void push_job(const std::string& id, const fs::path& media) {
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "created_at, updated_at, source_kind) VALUES ('" + id + "', 'media', '" + media.string() +
         "', 'en', 0, 0, 'whisper-small', 'queued', 1, 1, 'audio')");
    jobs::QueuedJob job;
    job.job_id = id;
    job.path = media.string();
    job.model_id = "whisper-small";
    job.source_kind = "audio";
    job.language = "en";
    state().queue->push(std::move(job));
  }
};

TEST_F(StalledMediaJob, ACancelEndsTheStalledJobAndTheNextOneRuns) {
  talvora_test::StoppedMount mount(dir_.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  ctx_.paths.decode = &pl::decode_with_cancel;  // the real decode: ffmpeg over the job's file
  push_job("stalled", mount.file());
  push_job("next", media_);
  mount.stop();
  start_worker();
  ASSERT_TRUE(talvora_test::eventually([] { return talvora_test::StoppedMount::looks_waiting() >= 1; }));

  EXPECT_EQ(ok("cancel_job", {{"jobId", "stalled"}}), Json(true));
  EXPECT_EQ(wait_final("stalled").value("event", ""), "cancelled");
  EXPECT_EQ(wait_final("next").value("event", ""), "done");
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'stalled'"), "cancelled");
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'next'"), "done");
  // The look at the stalled file is still waiting for the mount: nothing waited for it.
  EXPECT_GE(talvora_test::StoppedMount::looks_waiting(), 1u);
  mount.resume();
}

// The decode itself, wherever a caller reaches it from: a look at a file that does not answer ends
// with the caller's cancel.
TEST_F(StalledMediaJob, ADecodeOfAFileThatDoesNotAnswerEndsWithItsCancel) {
  talvora_test::StoppedMount mount(dir_.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  mount.stop();
  const tl::util::runtime::CancellationToken cancel;
  auto decoded = std::async(std::launch::async, [&] { return pl::decode_with_cancel(mount.file(), cancel); });
  ASSERT_TRUE(talvora_test::eventually([] { return talvora_test::StoppedMount::looks_waiting() >= 1; }));
  cancel.cancel();
  const bool ended = decoded.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  mount.resume();
  ASSERT_TRUE(ended) << "the decode still waits for the file";
  const auto r = decoded.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");
}

}  // namespace
}  // namespace pipeline_test
