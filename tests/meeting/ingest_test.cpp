// Meeting ingest through the application state: the request a recording becomes, the job it queues,
// the prep link, the assistant marker and follow-up, and the assistant's scope.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "jobs/commands.hpp"
#include "jobs/queue.hpp"
#include "meeting/meeting_fixture.hpp"
#include "meeting_ingest/ingest.hpp"
#include "meeting_ingest/scope.hpp"
#include "pipeline/job_run.hpp"
#include "settings/settings_state.hpp"
#include "support/test_support.hpp"

namespace meeting_test {
namespace {

namespace tl = talvora_offline_lib;
namespace mi = talvora_offline_lib::meeting_ingest;
using std::chrono::hours;
using std::chrono::minutes;

// 2026-03-02 09:05 in a zone two hours ahead of UTC.
mi::LocalDateTime march_second() {
  // The instant is stored in UTC and the offset travels beside it: 07:05 plus two hours gives the
  // 09:05 that the expected job names start with.
  const auto utc = std::chrono::sys_days(std::chrono::year(2026) / 3 / 2) + hours(7) + minutes(5);
  return {std::chrono::time_point_cast<tl::util::SystemTime::duration>(utc), hours(2)};
}

// The helpers write prep, link and draft rows straight into the library, so a test sets up what
// ingest should find before it calls request() or ingest(). Arguments are pasted into the SQL
// unescaped: a value with a single quote in it would break the statement.
class IngestTest : public MeetingFixture {
 protected:
  // The extra columns and values are appended to fixed lists, so each must begin with a comma and
  // both must keep the same order, as in ", folder_id" with ", 'f1'".
  void add_prep(std::string_view id, std::string_view title, std::string_view extra_columns = "",
                std::string_view extra_values = "") {
    exec(fmt::format("INSERT INTO meeting_preps (id, title, created_at, updated_at{}) VALUES ('{}', '{}', 1, 1{})",
                     extra_columns, id, title, extra_values));
  }
  // The prep is pasted as an SQL expression, not as text: the caller supplies the quotes, "'p1'",
  // or passes "NULL" for a link that names no prep.
  void link(std::string_view recording, std::string_view prep) {
    exec(fmt::format("INSERT INTO recording_preps (recording_id, prep_id) VALUES ('{}', {})", recording, prep));
  }
  void draft(std::string_view recording, std::string_view notes) {
    exec(fmt::format("INSERT INTO meeting_note_drafts (recording_id, content_md, created_at, updated_at) "
                     "VALUES ('{}', '{}', 1, 1)",
                     recording, notes));
  }
  // Builds the request without queueing it, from a path for which no file is written. A failure is
  // recorded and an empty request returned, so the caller's later comparisons still run.
  tl::jobs::EnqueueJobRequest request(std::string_view recording, std::vector<std::string> apps = {}) {
    auto r = mi::build_request(*state().db, "/rec/" + std::string(recording) + "/recording.wav",
                               std::string(recording), apps, std::nullopt, march_second());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : tl::jobs::EnqueueJobRequest{};
  }
  // The path depends only on the recording id, so a second call rewrites the same file and returns
  // the same path. The repeated ingest below relies on that.
  std::string media(std::string_view recording) {
    auto dir = state().data_dir / "recordings" / std::string(recording);
    std::filesystem::create_directories(dir);
    talvora_test::write_file(dir / "recording.wav", std::string(4000, '\0'));
    return (dir / "recording.wav").string();
  }
  tl::Result<std::string> ingest(std::string_view recording, std::vector<std::string> apps = {}) {
    return mi::ingest_meeting_recording(media(recording), std::string(recording), std::move(apps), std::nullopt,
                                        state(), march_second());
  }
  // A failed ASSERT returns from this helper only; the test that called it carries on with the
  // failure recorded.
  void set_access(const tl::settings::AssistantAccess& access) {
    auto saved = state().settings->update([&](tl::settings::AppSettings& s) { s.assistant_access = access; });
    ASSERT_TRUE(saved) << saved.error();
  }
};

TEST_F(IngestTest, RequestWithoutPrepDraftOrLabels) {
  // No prep, link or draft row exists for this recording, so what follows are the values a request
  // has when nothing else supplies them.
  auto r = request("rec-plain");
  EXPECT_EQ(r.name, "2026/03/02 09:05 - Meeting");
  EXPECT_EQ(r.path, "/rec/rec-plain/recording.wav");
  EXPECT_FALSE(r.hotwords || r.language || r.folder_id || r.model_id);
  EXPECT_TRUE(r.use_vad && r.enable_diarization && r.dedupe_by_path);
  EXPECT_FALSE(r.parallel || r.verbatim || r.global_vocab_resolved);
  EXPECT_EQ(r.max_speakers, 6u);
  EXPECT_EQ(r.performance_mode, tl::jobs::PerformanceMode::auto_);
  EXPECT_EQ(r.origin, "meeting");
  EXPECT_EQ(r.session_id, "rec-plain");
}

// The sources are tried in turn: a prep title that is not blank, then a heading on the draft's
// first non-blank line, then the first non-blank label, then plain "Meeting". A heading needs its
// hashes followed by a space or tab and some text; three hashes pass and seven do not.
TEST_F(IngestTest, TitleComesFromPrepThenDraftHeadingThenLabel) {
  struct Case {
    std::string what, prep_title, notes;
    std::vector<std::string> apps;
    std::string name;
  };
  const std::string heading80(80, 'h');
  // The heading is cut to 60 characters and trimmed afterwards. Here the first 60 are 59 letters
  // and one space, so 59 letters remain.
  const std::string cut_with_space = std::string(59, 'c') + "  tail";
  const std::vector<Case> cases = {
      {"prep title trimmed", "  Weekly sync  ", "## Budget review", {"Zoom"}, "Weekly sync"},
      {"blank prep, draft heading", "   ", "\n  \n## Budget review\nmore", {"Zoom"}, "Budget review"},
      {"tab after hashes", "", "###\tPlan", {}, "Plan"},
      {"no space after hashes", "", "##Budget", {"Zoom"}, "Meeting - Zoom"},
      {"seven hashes", "", "####### Budget", {"Zoom"}, "Meeting - Zoom"},
      {"no hashes", "", "Budget", {"Zoom"}, "Meeting - Zoom"},
      {"only hashes", "", "##   ", {}, "Meeting"},
      {"first line hides a later heading", "", "notes first\n# Later", {}, "Meeting"},
      {"80-character heading", "", "# " + heading80, {}, std::string(60, 'h')},
      {"cut leaves trailing space", "", "# " + cut_with_space, {}, std::string(59, 'c')},
      {"first non-blank label, untrimmed", "", "", {"", "  ", " Zoom"}, "Meeting -  Zoom"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All cases share one database, so each gets its own recording and prep id; otherwise an
    // earlier case's prep or draft would supply the title.
    const std::string rec = fmt::format("rec-{}", n), prep = fmt::format("prep-{}", n);
    ++n;
    // An empty title means that no prep is linked at all, while the blank title of three spaces
    // does create a prep, whose title must then be passed over.
    if (!c.prep_title.empty()) {
      add_prep(prep, c.prep_title);
      link(rec, "'" + prep + "'");
    }
    if (!c.notes.empty()) draft(rec, c.notes);
    EXPECT_EQ(request(rec, c.apps).name, "2026/03/02 09:05 - " + c.name) << c.what;
  }
}

TEST_F(IngestTest, VocabularyLanguageAndFolderFromPrep) {
  exec("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Team', 1, 1), ('f2', 'Other', 1, 1)");
  // People come first, then ticked terms. " Ana " is trimmed into a duplicate and dropped, as is
  // the term "Ana"; "ana" stays because case counts. "Smith, J" is left out, since its comma would
  // read as two entries in the joined list, and the unticked term is left out too.
  add_prep("p1", "Sync", ", language, folder_id, people_json, vocabulary_json",
           R"(, 'de', 'f1', '["Ana", " Ana ", "Smith, J"]', '[{"term":"Kubernetes","source":"manual","ticked":true},)"
           R"({"term":"Ana","source":"manual","ticked":true},{"term":"ana","source":"manual","ticked":true},)"
           R"({"term":"Unticked","source":"manual","ticked":false}]')");
  link("rec-1", "'p1'");
  auto r = request("rec-1");
  EXPECT_EQ(r.hotwords, "Ana, Kubernetes, ana");
  EXPECT_EQ(r.language, "de");
  EXPECT_EQ(r.folder_id, "f1");

  // A folder passed by the caller wins over the prep's own: the link still leads to p1 with f1,
  // yet the request carries f2.
  auto given = mi::build_request(*state().db, "/x.wav", "rec-1", {}, std::string("f2"), march_second());
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->folder_id, "f2");

  add_prep("p2", "People only", ", people_json", R"(, '["Bo"]')");
  link("rec-2", "'p2'");
  EXPECT_EQ(request("rec-2").hotwords, "Bo");
  // With neither people nor vocabulary the hotwords are absent, not an empty string.
  add_prep("p3", "Nothing");
  link("rec-3", "'p3'");
  EXPECT_FALSE(request("rec-3").hotwords);
}

TEST_F(IngestTest, QueuesOneJobWithPrepDraftAndTitle) {
  exec("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Team', 1, 1)");
  add_prep("p1", "Weekly sync", ", folder_id, people_json", R"(, 'f1', '["Ana"]')");
  link("rec-1", "'p1'");
  draft("rec-1", "typed during the call");

  auto id = ingest("rec-1", {"Zoom"});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(text("SELECT name FROM jobs"), "2026/03/02 09:05 - Weekly sync");
  EXPECT_EQ(text("SELECT status FROM jobs"), "queued");
  EXPECT_EQ(text("SELECT origin FROM jobs"), "meeting");
  EXPECT_EQ(text("SELECT folder_id FROM jobs"), "f1");
  EXPECT_EQ(text("SELECT prep_id FROM jobs"), "p1");
  // Ingest uses up the link: the prep id now sits on the job row, and the draft has become the
  // job's note.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM recording_preps"), 0);
  EXPECT_EQ(text("SELECT content_md FROM meeting_notes WHERE job_id = '" + *id + "'"), "typed during the call");
  EXPECT_EQ(state().queue->waiting(), 1u);
  // The title is held under the job's id until it is taken, and it is the full job name with its
  // date.
  EXPECT_EQ(state().meeting_notifications->take(*id), "2026/03/02 09:05 - Weekly sync");

  // The same media again: the same job, nothing new queued; the title waits again.
  auto again = ingest("rec-1");
  ASSERT_TRUE(again) << again.error();
  // The request sets dedupe_by_path and media() returns the same path, so the existing job's id
  // comes back even though the link and the labels are gone this time.
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(state().queue->waiting(), 1u);
  EXPECT_TRUE(state().meeting_notifications->take(*id));
}

TEST_F(IngestTest, LinkWithoutPrepIsRemovedAndJobKeepsNoPrep) {
  // The link row exists but its prep is NULL, which is a different case from having no link row.
  link("rec-null", "NULL");
  auto id = ingest("rec-null");
  ASSERT_TRUE(id) << id.error();
  // text() gives none for a missing row as well as for NULL; the successful ingest above is what
  // makes this a job without a prep.
  EXPECT_EQ(text("SELECT prep_id FROM jobs"), std::nullopt);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM recording_preps"), 0);
}

// The marker copies the prep's made_by into the job's metadata, but only while the job has no
// folder. Metadata that does not parse is replaced by a new object, and an existing key keeps its
// value even when that is a number.
TEST_F(IngestTest, AssistantMarkerOnlyForUnfiledJobsOfAssistantPreps) {
  exec("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Team', 1, 1)");
  add_prep("pa", "By the assistant", ", made_by", ", 'claude'");
  add_prep("pf", "Filed", ", made_by, folder_id", ", 'claude', 'f1'");
  struct Case {
    std::string what, prep, metadata_before, metadata_after;
  };
  const std::vector<Case> cases = {
      {"empty object", "pa", "{}", R"({"made_by_assistant":"claude"})"},
      {"invalid json", "pa", "not json", R"({"made_by_assistant":"claude"})"},
      {"other keys kept, sorted", "pa", R"({"z":1,"a":2})", R"({"a":2,"made_by_assistant":"claude","z":1})"},
      {"key already present", "pa", R"({"made_by_assistant":7})", R"({"made_by_assistant":7})"},
      {"job in a folder", "pf", "{}", "{}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string rec = fmt::format("rec-{}", n++);
    link(rec, "'" + c.prep + "'");
    // The job exists before the link moves (as when the same media is ingested a second time).
    auto req = request(rec);
    // The made-up path from request() gives way to a real file before the job is queued.
    req.path = media(rec);
    // Queued directly instead of through ingest(), which would already have moved the link. The
    // metadata can then be set to the case's starting value before the promotion reads it.
    auto id = tl::jobs::create_and_enqueue_job(tl::jobs::job_context(state()), req);
    ASSERT_TRUE(id) << id.error();
    exec(fmt::format("UPDATE jobs SET metadata_json = '{}' WHERE id = '{}'", c.metadata_before, *id));
    auto promoted = mi::promote_recording_link(*state().db, rec, *id);
    ASSERT_TRUE(promoted) << promoted.error();
    EXPECT_EQ(text("SELECT metadata_json FROM jobs WHERE id = '" + *id + "'"), c.metadata_after) << c.what;
    // The prep is recorded on the job in every case, also where the folder keeps the marker off.
    EXPECT_EQ(text("SELECT prep_id FROM jobs WHERE id = '" + *id + "'"), c.prep) << c.what;
  }
}

TEST_F(IngestTest, FollowUpIsMarkedOnlyWhenAllowedAndInScope) {
  tl::settings::AssistantAccess on;
  on.enabled = true;
  on.meeting_follow_up = true;
  // The recordings here have no prep and so no folder: their jobs are in scope only through this
  // flag.
  on.unfiled = true;
  // Saved before the ingest, because ingest() is given no access of its own and works from the
  // application state.
  set_access(on);
  auto id = ingest("rec-1");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(text("SELECT follow_up FROM jobs"), "waiting");

  // A value already set stays; follow-up off or the job out of scope marks nothing.
  exec("UPDATE jobs SET follow_up = 'done'");
  ASSERT_TRUE(mi::mark_for_follow_up(*state().db, *id, on));
  EXPECT_EQ(text("SELECT follow_up FROM jobs"), "done");

  auto off = on;
  off.meeting_follow_up = false;
  set_access(off);
  auto second = ingest("rec-2");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(text("SELECT follow_up FROM jobs WHERE id = '" + *second + "'"), std::nullopt);

  // This access differs from the first only in the unfiled flag, so a job left unmarked is due to
  // scope and not to follow-up being off.
  auto hidden = on;
  hidden.unfiled = false;
  // Without a WHERE this clears both jobs, so the check below starts from NULL.
  exec("UPDATE jobs SET follow_up = NULL");
  ASSERT_TRUE(mi::mark_for_follow_up(*state().db, *second, hidden));
  EXPECT_EQ(text("SELECT follow_up FROM jobs WHERE id = '" + *second + "'"), std::nullopt);
}

TEST(AssistantScope, FoldersBelowSelectedOnesAndUnfiledJobs) {
  using tl::library::Folder;
  // The third field is the parent's id: top holds child, child holds grandchild, and other stands
  // alone.
  const std::vector<Folder> folders = {{"top", "Top", std::nullopt, 1, 1},
                                       {"child", "Child", "top", 1, 1},
                                       {"grandchild", "Grandchild", "child", 1, 1},
                                       {"other", "Other", std::nullopt, 1, 1}};
  auto ids = [](const mi::AssistantScope& s) {
    std::vector<std::string> out;
    for (const auto& f : s.folders) out.push_back(f.id);
    return out;
  };
  tl::settings::AssistantAccess access;
  // An id that matches no folder is skipped without an error.
  access.folder_ids = {"top", "deleted"};
  auto scope = mi::folders_in_scope(access, folders);
  // The comparison depends on order: the folders must come out with each parent before its child.
  EXPECT_EQ(ids(scope), (std::vector<std::string>{"top", "child", "grandchild"}));
  EXPECT_FALSE(scope.unfiled);

  // Selecting all folders also brings in unfiled jobs, although the unfiled flag itself was not
  // set here.
  access.all_folders = true;
  scope = mi::folders_in_scope(access, folders);
  EXPECT_EQ(ids(scope).size(), 4u);
  EXPECT_TRUE(scope.unfiled);

  tl::jobs::Job job;
  job.metadata_json = "{}";
  EXPECT_TRUE(mi::job_in_scope(scope, job));
  // With unfiled jobs shut out, a job without a folder gets in only by its marker, and the marker
  // must be a string: the value true is refused.
  scope.unfiled = false;
  EXPECT_FALSE(mi::job_in_scope(scope, job));
  job.metadata_json = R"({"made_by_assistant":"claude"})";
  EXPECT_TRUE(mi::job_in_scope(scope, job));
  job.metadata_json = R"({"made_by_assistant":true})";
  EXPECT_FALSE(mi::job_in_scope(scope, job));
  // Once the job has a folder, the folder decides. Choosing child covers grandchild below it,
  // while other does not.
  job.folder_id = "grandchild";
  EXPECT_TRUE(mi::job_in_scope(mi::folders_in_scope({.folder_ids = {"child"}}, folders), job));
  EXPECT_FALSE(mi::job_in_scope(mi::folders_in_scope({.folder_ids = {"other"}}, folders), job));
}

}  // namespace
}  // namespace meeting_test
