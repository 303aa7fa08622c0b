// Which jobs use a library media file, held through races: a job made for a file while a delete
// judges it keeps the file, and a delete that cannot judge keeps the file without bringing the
// meeting back at the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "capture/orphans.hpp"
#include "jobs/enqueue.hpp"
#include "jobs/manage.hpp"
#include "jobs/media_use.hpp"
#include "jobs/retry.hpp"
#include "jobs_test_util.hpp"
#include "support/stopped_mount.hpp"

namespace jobs_test {
namespace {

namespace fs = std::filesystem;

class MediaUse : public JobsApp {
 protected:
  // A finished meeting job over its own recording folder, as the recorder leaves it.
  fs::path meeting(const std::string& job_id, const fs::path& source) {
    const fs::path recording = data_dir() / "recordings" / ("rec-" + job_id) / "recording.wav";
    fs::create_directories(recording.parent_path());
    fs::copy_file(source, recording);
    insert_job(job_id, "done", recording.string());
    exec("UPDATE jobs SET source_kind = 'audio', origin = 'meeting' WHERE id = '" + job_id + "'");
    return recording;
  }
  // Whether the start-up sweep of orphaned recordings would take nothing in.
  bool capture_sees_no_orphan() {
    return tl::capture::scan_orphan_recordings(dbs(), jobs::recordings_dir(data_dir()), std::nullopt).empty();
  }
  std::int64_t jobs_naming(const fs::path& p) {
    return integer("SELECT COUNT(*) FROM jobs WHERE original_path = '" + p.string() + "'");
  }
};

// Transcribing a recording again (or enqueueing its file) while its job is deleted, in either order
// and at any spacing: a new job the command answered for always has its recording, and a recording
// the delete removed is named by no job.
TEST_F(MediaUse, TranscribeAgainRacingTheDeleteOfItsSourceNeverLosesTheNewJobsRecording) {
  installed_models_ = {"whisper-small"};
  const fs::path source = make_media(dir_.path(), "wav");
  std::mt19937 random(20261229);
  std::uniform_int_distribution<int> spacing_ms(0, 60);
  int made = 0;
  int refused = 0;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string job_id = "meeting-" + std::to_string(round);
    const fs::path recording = meeting(job_id, source);
    // The offsets only vary which call reaches the library first, and by how much: what is checked
    // below holds in every order, so no result depends on them.
    const auto again_after = std::chrono::milliseconds(spacing_ms(random));
    const auto delete_after = std::chrono::milliseconds(spacing_ms(random));

    std::optional<tl::Result<std::string>> again;
    tl::Status deleted;
    // Every other round the new job comes from enqueueing the library's file, as the window may.
    const bool enqueue = round % 2 == 1;
    std::thread again_thread([&] {
      std::this_thread::sleep_for(again_after);
      if (enqueue) {
        jobs::EnqueueJobRequest request;
        request.path = recording.string();
        again = jobs::create_and_enqueue_job(ctx(), std::move(request));
      } else {
        again = jobs::transcribe_again(ctx(), {job_id, std::nullopt});
      }
    });
    std::thread delete_thread([&] {
      std::this_thread::sleep_for(delete_after);
      deleted = jobs::delete_job_and_files(ctx(), job_id);
    });
    again_thread.join();
    delete_thread.join();

    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE id = '" + job_id + "'"), 0);
    ASSERT_TRUE(again.has_value());
    if (*again) {
      ++made;
      EXPECT_EQ(text("SELECT original_path FROM jobs WHERE id = '" + **again + "'"), recording.string());
      EXPECT_TRUE(fs::is_regular_file(recording)) << "the new job " << **again << " lost its recording";
    } else {
      ++refused;
      // Asked after the delete (no such job) or while its recording was being removed.
      const std::string& why = again->error();
      EXPECT_TRUE(why.find("job not found") != std::string::npos || why.find("no longer exists") != std::string::npos)
          << why;
    }
    if (!fs::exists(recording)) {
      EXPECT_EQ(jobs_naming(recording), 0);
    }
  }
  // Both outcomes are legitimate; the rounds only show that the invariant held in each.
  EXPECT_EQ(made + refused, kRounds);
  drain_queue();
}

// While another job's media does not answer, the delete cannot tell who uses what: it keeps the
// recording, and the deleted meeting is no orphan for the sweep at the next start.
TEST_F(MediaUse, ADeletedMeetingStaysDeletedWhileAnotherJobsMediaDoesNotAnswer) {
  talvora_test::StoppedMount mount(dir_.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  insert_job("on-the-mount", "done", mount.file().string());
  const fs::path recording = meeting("meeting", make_media(dir_.path(), "wav"));
  ASSERT_TRUE(capture_sees_no_orphan());

  mount.stop();
  auto deleted = jobs::delete_job_and_files(ctx(), "meeting");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE id = 'meeting'"), 0);
  EXPECT_TRUE(fs::exists(recording));
  EXPECT_TRUE(jobs::is_released_recording(recording.parent_path()));
  // What the next start's sweep finds.
  EXPECT_TRUE(capture_sees_no_orphan());
  mount.resume();
  EXPECT_TRUE(capture_sees_no_orphan());
}

// An import or a relink cut off after its copy was in place but before the row naming it was
// written leaves a file no job names: the start-up sweep removes it, and nothing a job names, in
// whatever spelling.
TEST_F(MediaUse, TheStartUpSweepRemovesImportedFilesNoJobNames) {
  const fs::path imported = data_dir() / "imported";
  const auto file = [&](const std::string& rel) {
    const fs::path p = imported / rel;
    fs::create_directories(p.parent_path());
    talvora_test::write_file(p, "media");
    return p;
  };
  const fs::path cut_off = file("new-job/talk.wav");
  const fs::path beside_a_kept = file("kept/talk (2).wav");
  const fs::path kept = file("kept/talk.wav");
  const fs::path spelt = file("spelt/a.wav");
  const fs::path linked = file("linked/b.wav");
  fs::create_symlink(linked, dir_.path() / "link-b.wav");
  insert_job("kept", "done", kept.string());
  insert_job("spelt", "done", (imported / "spelt" / ".." / "spelt" / "a.wav").string());
  insert_job("linked", "done", (dir_.path() / "link-b.wav").string());

  EXPECT_EQ(jobs::remove_unnamed_imported_media(ctx()), 2u);
  EXPECT_FALSE(fs::exists(cut_off));
  EXPECT_FALSE(fs::exists(cut_off.parent_path()));
  EXPECT_FALSE(fs::exists(beside_a_kept));
  for (const fs::path& p : {kept, spelt, linked}) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace jobs_test
