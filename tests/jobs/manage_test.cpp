// Renaming, cancelling and deleting jobs, and the clean-up of their files.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/manage.hpp"
#include "jobs/media_use.hpp"
#include "jobs_test_util.hpp"

namespace jobs_test {
namespace {

namespace fs = std::filesystem;

// Runs the rename, cancel and delete commands and checks what each leaves in the database, the
// queue, the event list and the data folder. Most tests insert job rows, lay out one-byte files
// with touch, optionally put a record in the queue, and then call a command through ok or error,
// which give its result or its error text. Job rows and queue records are separate state: a row
// marked "queued" has nothing waiting unless queue_record is called for the same id. No worker
// thread runs here, so a test that needs a running job takes it from the queue itself. The last
// tests call the path and id checks directly.
class Manage : public JobsApp {
 protected:
  fs::path touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    talvora_test::write_file(p, "x");
    return p;
  }
  void queue_record(const std::string& id) {
    jobs::QueuedJob j;
    j.job_id = id;
    j.path = "/media/a.wav";
    queue().push(std::move(j));
  }
};

TEST_F(Manage, RenameTrimsAndRefusesBlankNames) {
  insert_job("j1", "done", "/a.wav", 1000);
  // Trimming knows Unicode spaces: the no-break space at the end goes together with the ASCII
  // ones, while the em space between the two words is inside the name and stays.
  EXPECT_EQ(ok("rename_job", {{"jobId", "j1"}, {"name", "  Weekly \xE2\x80\x83sync\u00a0 "}}), nullptr);
  EXPECT_EQ(text("SELECT name FROM jobs"), "Weekly \xE2\x80\x83sync");
  EXPECT_GT(integer("SELECT updated_at FROM jobs"), 1000);

  // Puts the stamp back to a known value, so that the last check can show that neither refused
  // rename wrote to the row.
  exec("UPDATE jobs SET updated_at = 1000");
  // The ideographic space U+3000 counts as blank too, so nothing is left of this name after
  // trimming.
  EXPECT_EQ(error("rename_job", {{"jobId", "j1"}, {"name", " \t\u3000"}}), "name cannot be empty");
  EXPECT_EQ(error("rename_job", {{"jobId", "nope"}, {"name", "x"}}), "job not found: nope");
  EXPECT_EQ(integer("SELECT updated_at FROM jobs"), 1000);
}

TEST_F(Manage, CancelOfAWaitingJobMarksItAndTellsTheFrontEnd) {
  insert_job("j1", "queued");
  queue_record("j1");
  EXPECT_EQ(ok("cancel_job", {{"jobId", "j1"}}), true);
  EXPECT_EQ(queue().waiting(), 0u);
  EXPECT_EQ(text("SELECT status FROM jobs"), "cancelled");
  // Compares the two columns with each other and not with a clock: the cancel has to write one and
  // the same time to both.
  EXPECT_EQ(integer("SELECT finished_at FROM jobs"), integer("SELECT updated_at FROM jobs"));
  // Taking the events also empties the list, which the check for no further events at the end
  // depends on.
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"event":"cancelled","job_id":"j1"})");

  // Finished, unknown or already cancelled: nothing changes.
  insert_job("done", "done");
  EXPECT_EQ(ok("cancel_job", {{"jobId", "done"}}), false);
  // The first cancel took j1 out of the queue and marked its row, so a repeat answers false and
  // sends no second event.
  EXPECT_EQ(ok("cancel_job", {{"jobId", "j1"}}), false);
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'done'"), "done");
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Manage, CancelOfTheRunningJobSignalsItAndShowsItAtOnce) {
  insert_job("j1", "running");
  queue_record("j1");
  // The test plays the worker: taking the record makes j1 the running job, so the cancel has to
  // signal its token, as there is no waiting record to remove.
  auto running = queue().take_next();
  ASSERT_TRUE(running);
  // What was out when the worker could first see the cancel: its "cancelled" must come after.
  std::vector<Json> out_when_signalled;
  // The callback runs when the token is cancelled and empties the event list at that moment.
  // Anything found in the list after the command was therefore sent later than the signal.
  auto seen = running->cancel.on_cancel([&] { out_when_signalled = take_events(); });
  EXPECT_EQ(ok("cancel_job", {{"jobId", "j1"}}), true);
  EXPECT_TRUE(running->cancel.is_cancelled());
  EXPECT_EQ(text("SELECT status FROM jobs"), "running");  // the worker records the end
  ASSERT_EQ(out_when_signalled.size(), 1u);
  EXPECT_EQ(out_when_signalled[0].dump(), R"({"event":"cancelling","job_id":"j1"})");
  EXPECT_TRUE(take_events().empty());
  // Ends the running job by hand, since no worker does it here.
  queue().finish_current();
}

TEST_F(Manage, DeleteRemovesRowsAndTheJobsOwnFiles) {
  const fs::path rec = touch(data_dir() / "recordings" / "rec1" / "audio.m4a");
  touch(data_dir() / "recordings" / "rec1" / "notes.json");
  const fs::path outside = touch(dir_ / "Documents" / "talk.wav");
  touch(data_dir() / "imported" / "j1" / "media.wav");
  touch(data_dir() / "playback" / "j1-0123456789ab.m4a");
  // An unfinished copy, with ".partial" after the full name, belongs to the job as much as the
  // finished one.
  touch(data_dir() / "playback" / "j1-0123456789ab.m4a.partial");
  touch(data_dir() / "playback" / "j1-2-0123456789ab.m4a");  // job "j1-2"'s copy
  // Without the "-<12 hex>" part the name does not have the form of a playback copy, so it stays
  // even though it begins with the id.
  touch(data_dir() / "playback" / "j1.m4a");
  // Begins with "j1" as well, but the id there is "j10": comparing the bare prefix would delete
  // another job's file.
  touch(data_dir() / "playback" / "j10-1.m4a");
  // Waveform caches: only "<id>-<12 hex>-<count>.peaks" belongs to the job.
  const std::vector<std::pair<std::string, bool>> waveforms = {
      {"j1-0123456789ab-400.peaks", false},
      {"j1-0123456789ab-1200.peaks", false},
      {"j1-2-0123456789ab-400.peaks", true},  // job "j1-2"'s cache
      {"j1-abc-0123456789ab-400.peaks", true},
      {"j1-notes.txt", true},
      {"j10-0123456789ab-400.peaks", true},
  };
  // The flag beside each name says whether the file must survive the delete; it is read only in
  // the check further down.
  for (const auto& [name, kept] : waveforms) touch(data_dir() / "waveforms" / name);

  insert_job("j1", "done", rec.string());
  insert_job("j2", "done", outside.string());
  exec("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('j1', 0, 0, 1, 'S', 't')");
  // The segment's id is assigned by the database, so the translation gets it through a SELECT; the
  // table holds just the one segment of j1.
  exec("INSERT INTO segment_translations (segment_id, target_lang, text, created_at, updated_at) SELECT id, 'de', 'x', 1, 1 FROM segments");
  // Two different ties to j1: the first term is scoped to the job and goes with it, the second is
  // global and only notes where it came from, so it must stay and lose just that reference.
  exec("INSERT INTO vocabulary (term, kind, scope_kind, scope_id, added_at, added_from_job_id) VALUES "
       "('Acme', 'jargon', 'job', 'j1', 1, NULL), ('Kept', 'jargon', 'global', NULL, 1, 'j1')");
  exec("INSERT INTO meeting_notes (job_id, content_md, created_at, updated_at) VALUES ('j1', 'n', 1, 1)");
  // The row says "done", yet a record still waits under the same id; the delete has to take it out
  // too, or a worker could later start a job that has no row.
  queue_record("j1");

  EXPECT_EQ(ok("delete_job", {{"jobId", "j1"}}), nullptr);
  EXPECT_EQ(queue().waiting(), 0u);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM segments"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM segment_translations"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_notes"), 0);
  EXPECT_EQ(text("SELECT term FROM vocabulary"), "Kept");
  // The reference is cleared and does not keep the id of a deleted job; text() shows an SQL null
  // as the word NULL.
  EXPECT_EQ(text("SELECT added_from_job_id FROM vocabulary"), "NULL");

  EXPECT_FALSE(fs::exists(rec));
  EXPECT_TRUE(fs::exists(rec.parent_path() / "notes.json"));  // the folder still holds a file: it stays
  // The import folder named after the job goes as a whole, unlike the recording folder above.
  EXPECT_FALSE(fs::exists(data_dir() / "imported" / "j1"));
  EXPECT_FALSE(fs::exists(data_dir() / "playback" / "j1-0123456789ab.m4a"));
  EXPECT_FALSE(fs::exists(data_dir() / "playback" / "j1-0123456789ab.m4a.partial"));
  EXPECT_TRUE(fs::exists(data_dir() / "playback" / "j1-2-0123456789ab.m4a"));
  EXPECT_TRUE(fs::exists(data_dir() / "playback" / "j1.m4a"));
  EXPECT_TRUE(fs::exists(data_dir() / "playback" / "j10-1.m4a"));
  for (const auto& [name, kept] : waveforms) EXPECT_EQ(fs::exists(data_dir() / "waveforms" / name), kept) << name;

  // A file imported from elsewhere is never touched.
  EXPECT_EQ(ok("delete_job", {{"jobId", "j2"}}), nullptr);
  EXPECT_TRUE(fs::exists(outside));
  // An unknown id still succeeds.
  EXPECT_EQ(ok("delete_job", {{"jobId", "nobody"}}), nullptr);
}

// Two rows name one file: the first delete must leave it because "again" still needs it, and the
// second, with no user left, removes the file and then its empty folder.
TEST_F(Manage, DeleteKeepsARecordingAnotherJobStillUses) {
  const fs::path rec = touch(data_dir() / "recordings" / "rec1" / "audio.m4a");
  insert_job("first", "done", rec.string());
  insert_job("again", "done", rec.string());  // made by transcribe-again
  EXPECT_EQ(ok("delete_job", {{"jobId", "first"}}), nullptr);
  EXPECT_TRUE(fs::exists(rec));
  EXPECT_EQ(ok("delete_job", {{"jobId", "again"}}), nullptr);
  EXPECT_FALSE(fs::exists(rec));
  EXPECT_FALSE(fs::exists(rec.parent_path()));  // emptied: removed
}

// Which jobs use a recording is judged by the file, not by how a path spells it.
TEST_F(Manage, DeleteKeepsARecordingAnotherJobNamesAnotherWay) {
  // A second way into the same data folder: paths below it differ as text from those below
  // data_dir() but reach the same files.
  const fs::path linked_data = dir_ / "linked-data";
  fs::create_symlink(data_dir(), linked_data);
  struct Case {
    std::string label;
    std::function<std::string(const fs::path& rec)> other_spelling;
    // Whether deleting the job that spells it that way removes it: only a path that lies in the
    // recordings folder as written is ever removed, never one reached through a link.
    bool removed_with_the_last = false;
  };
  const std::vector<Case> cases = {
      {"through ..",
       [&](const fs::path& rec) {
         // For rec1 this gives recordings/rec1/../rec1/audio.m4a, which still lies in the
         // recordings folder once the ".." is worked out.
         return (rec.parent_path() / ".." / rec.parent_path().filename() / rec.filename()).string();
       },
       true},
      {"through a linked data folder",
       [&](const fs::path& rec) { return (linked_data / fs::relative(rec, data_dir())).string(); }},
      {"through a link to the file",
       [&](const fs::path& rec) {
         const fs::path link = dir_ / ("link-" + rec.parent_path().filename().string() + ".wav");
         fs::create_symlink(rec, link);
         return link.string();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own number, as in "first2", "other2" and "rec2", so a recording that an
    // earlier case leaves behind cannot affect a later one.
    const std::string id = std::to_string(++n);
    const fs::path rec = touch(data_dir() / "recordings" / ("rec" + id) / "audio.m4a");
    insert_job("first" + id, "done", rec.string());
    insert_job("other" + id, "done", c.other_spelling(rec));
    EXPECT_EQ(ok("delete_job", {{"jobId", "first" + id}}), nullptr);
    EXPECT_TRUE(fs::exists(rec));
    EXPECT_EQ(ok("delete_job", {{"jobId", "other" + id}}), nullptr);
    // In the two link cases the file stays although no job names it any more, because the path of
    // the last job does not lie in the recordings folder as written.
    EXPECT_EQ(fs::exists(rec), !c.removed_with_the_last);
  }
}

TEST_F(Manage, AFailingStepDeletesNothing) {
  insert_job("j1", "done");
  exec("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('j1', 0, 0, 1, 'S', 't')");
  exec("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('j1', 'S', 'Anna')");
  // SQLite runs such a trigger once for each row to be deleted, so the llm_analysis row inserted
  // next is needed to make the delete fail.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON llm_analysis BEGIN SELECT RAISE(ABORT, 'locked'); END");
  exec("INSERT INTO llm_analysis (job_id) VALUES ('j1')");
  const std::string e = error("delete_job", {{"jobId", "j1"}});
  // Only the start is compared, with the job and the table that failed; the database's own message
  // follows it.
  EXPECT_TRUE(e.starts_with("delete job j1 (llm_analysis): ")) << e;
  // The counts for all three tables must be unchanged: the delete is one transaction, and whatever
  // it had removed before the failure comes back.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM segments"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM speakers"), 1);

  // A table this database does not have is skipped.
  exec("DROP TRIGGER refuse; DROP TABLE llm_analysis");
  EXPECT_EQ(ok("delete_job", {{"jobId", "j1"}}), nullptr);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 0);
}

// Only a file directly inside one folder of "recordings" may be removed, with no link on the way.
// Each path in the list breaks that rule in another way, and no job is involved, so the path alone
// decides.
TEST_F(Manage, RecordingCleanUpStaysInsideOneRecordingFolder) {
  const fs::path data = data_dir();
  const fs::path library = data / "library.sqlite3";
  touch(data / "recordings" / "rec1" / "keep.txt");
  const fs::path victim = touch(dir_ / "elsewhere" / "victim.wav");
  fs::create_symlink(dir_ / "elsewhere", data / "recordings" / "linked");
  fs::create_symlink(victim, data / "recordings" / "rec1" / "link.wav");
  touch(data / "recordings" / "top.wav");
  // Shares the leading text "recordings" with the real folder, which catches a comparison of
  // strings where whole path components are needed.
  touch(data / "recordings_old" / "r" / "a.wav");
  touch(data / "recordings" / "rec1" / "deeper" / "a.wav");

  // The first entry shows why ".." has to be worked out before the depth is judged:
  // recordings/../library.sqlite3 has two parts below "recordings" as written, but means
  // library.sqlite3 in the data folder.
  for (std::string path : {(data / "recordings" / ".." / "library.sqlite3").string(),
                           (data / "recordings" / "rec1" / ".." / ".." / "library.sqlite3").string(),
                           (data / "recordings" / "linked" / "victim.wav").string(),
                           (data / "recordings" / "rec1" / "link.wav").string(),
                           (data / "recordings" / "top.wav").string(),
                           (data / "recordings_old" / "r" / "a.wav").string(),
                           (data / "recordings" / "rec1" / "deeper" / "a.wav").string(),
                           (data / "recordings" / "rec1").string()}) {
    SCOPED_TRACE(path);
    jobs::remove_recording_media(data, path);
  }
  EXPECT_TRUE(fs::exists(library));
  EXPECT_TRUE(fs::exists(victim));
  // Asks about the link itself, because exists() follows a link and would answer for the victim
  // file.
  EXPECT_TRUE(fs::is_symlink(data / "recordings" / "rec1" / "link.wav"));
  EXPECT_TRUE(fs::exists(data / "recordings" / "top.wav"));
  EXPECT_TRUE(fs::exists(data / "recordings_old" / "r" / "a.wav"));
  EXPECT_TRUE(fs::exists(data / "recordings" / "rec1" / "deeper" / "a.wav"));
  EXPECT_TRUE(fs::exists(data / "recordings" / "rec1" / "keep.txt"));

  // The same file spelled with a "." and a ".." that stays inside is removed.
  const fs::path real = touch(data / "recordings" / "rec2" / "a.wav");
  // There is no folder "x", so the path has to be resolved as text: rec2/./x/../a.wav becomes
  // rec2/a.wav.
  jobs::remove_recording_media(data, (data / "recordings" / "rec2" / "." / "x" / ".." / "a.wav").string());
  EXPECT_FALSE(fs::exists(real));
}

TEST(FileSafeJobIds, AcceptOnlyShortAsciiNames) {
  EXPECT_TRUE(jobs::is_file_safe_job_id("0b3c9f0e-5d1a-4c2b-9a7e-3f2d1c0b9a8e"));
  // 128 characters is the longest id accepted; the list below has 129 as the first length refused.
  EXPECT_TRUE(jobs::is_file_safe_job_id(std::string(128, 'a')));
  EXPECT_TRUE(jobs::is_file_safe_job_id("A_z-9"));
  // A dot is refused anywhere, not only in "..", and the last entry is one accented letter in
  // UTF-8, whose two bytes are both outside ASCII.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string(".."),
                          std::string("a.b"), std::string("\xC3\xA9")})
    EXPECT_FALSE(jobs::is_file_safe_job_id(bad)) << bad;
}

}  // namespace
}  // namespace jobs_test
