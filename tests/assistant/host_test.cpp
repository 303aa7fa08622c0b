// The application's tool host: the start-up guard, the transcript marks (highlights, speaker names,
// the assistant mark) and the meeting reads and writes with their versions and rollbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "assistant/app_tool_host.hpp"
#include "assistant/job_title_cache.hpp"
#include "assistant/versions.hpp"
#include "assistant_fixture.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "search/hybrid.hpp"
#include "support/paused_look.hpp"

namespace assistant_test {
namespace {

namespace tl = talvora_offline_lib;
namespace a = tl::assistant;

TEST(AppToolHostStartup, EveryOperationWaitsForTheDatabase) {
  tl::app::AppState empty;
  a::AppToolHost host(empty);
  EXPECT_EQ(host.list_folders().error(), a::kStillStarting);
  EXPECT_EQ(host.list_jobs().error(), a::kStillStarting);
  EXPECT_EQ(host.lookup_meeting("x").error(), a::kStillStarting);
  EXPECT_EQ(host.library_search({}).error(), a::kStillStarting);
  EXPECT_EQ(host.save_context_note("x", "", "", "").error(), a::kStillStarting);
}

TEST(JobVocabulary, HotWordPiecesThenTermsWithoutRepeats) {
  EXPECT_EQ(a::merge_job_vocabulary(std::string("Anna, Bob;Anna\nCarol "), {"Bob", "Dora", " "}),
            (std::vector<std::string>{"Anna", "Bob", "Carol", "Dora"}));
}

class HostTest : public AssistantApp {
 protected:
  std::size_t events(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : app_->events().events())
      if (e.name == name) ++n;
    return n;
  }
};

// The assistant's search ends when its caller hangs up, in the middle of a statement that holds the
// library: the search says it was stopped and lets the connection go.
TEST_F(HostTest, ASearchEndsWhenItsCallerHangsUp) {
  add_job("j1", "Long talk", "", {"a first line"});
  exec(talvora_test::many_searchable_segments_sql("j1", 1));
  const tl::util::runtime::CancellationToken gone;
  a::AppToolHost host(app_->state(), nullptr, gone);
  tl::search::LibrarySearchRequest request;
  request.query = "searchable segments";
  talvora_test::PausedLook pause([gone](const tl::db::Conn&) { return gone.is_cancelled(); });
  auto found = std::async(std::launch::async, [&] { return host.library_search(request); });
  ASSERT_TRUE(pause.held());
  gone.cancel();
  const auto hits = found.get();
  EXPECT_TRUE(pause.released_by_condition());
  ASSERT_FALSE(hits) << hits->size();
  EXPECT_EQ(hits.error(), tl::search::kSearchStoppedText);
  EXPECT_TRUE(a::AppToolHost(app_->state()).library_search(request)) << "the library was not let go";
}

// The search tool's listing is the kept title list cut to the scope: it must admit exactly the
// jobs the full-row listing admits, in its order, also for jobs created in the same millisecond and
// for unfiled jobs whose metadata is odd.
TEST_F(HostTest, JobTitlesAdmitWhatTheFullListingAdmitsInItsOrder) {
  seed_library();
  add_job("u_made", "Made by it", "", {"x"});
  add_job("u_number", "Number mark", "", {"x"});
  add_job("u_broken", "Broken metadata", "", {"x"});
  add_job("u_array", "Array metadata", "", {"x"});
  add_job("doc", "Help page", "", {"x"});
  exec("UPDATE jobs SET metadata_json = '{\"made_by_assistant\":\"claude\"}' WHERE id = 'u_made'");
  exec("UPDATE jobs SET metadata_json = '{\"made_by_assistant\":42}' WHERE id = 'u_number'");
  exec("UPDATE jobs SET metadata_json = '{\"made_by_assistant\":' WHERE id = 'u_broken'");
  exec("UPDATE jobs SET metadata_json = '[\"made_by_assistant\"]' WHERE id = 'u_array'");
  exec("UPDATE jobs SET source_kind = 'app_doc', metadata_json = '{\"made_by_assistant\":\"c\"}' WHERE id = 'doc'");
  exec("UPDATE jobs SET created_at = 5 WHERE id IN ('j_acme', 'j_unfiled', 'u_made', 'm_private')");

  a::AppToolHost host(app_->state());
  const std::vector<std::vector<std::string>> folder_lists = {
      {}, {"f_clients"}, {"f_clients", "f_acme"}, {"f_private", "f_acme", "f_clients"}, {"missing"}};
  for (const auto& folders : folder_lists) {
    for (const auto unfiled : {a::UnfiledJobs::none, a::UnfiledJobs::made_by_assistant, a::UnfiledJobs::all}) {
      const auto titles = host.list_job_titles(folders, unfiled);
      const auto reference = host.ToolHost::list_job_titles(folders, unfiled);
      ASSERT_TRUE(titles && reference);
      std::vector<std::string> got, want;
      auto row = [](const a::JobTitle* t) {
        return t->id + "|" + t->name + "|" + t->original_path + "|" + t->folder_id.value_or("-") + "|" + t->match_text;
      };
      for (const auto* t : titles->jobs) got.push_back(row(t));
      for (const auto* t : reference->jobs) want.push_back(row(t));
      EXPECT_EQ(got, want) << folders.size() << " folders, unfiled mode " << static_cast<int>(unfiled);
    }
  }
  // The rule itself, once: the assistant's own unfiled job is in, odd marks are not.
  const auto mine = host.list_job_titles({"f_acme"}, a::UnfiledJobs::made_by_assistant);
  ASSERT_TRUE(mine);
  std::vector<std::string> ids;
  for (const auto* t : mine->jobs) ids.push_back(t->id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"j_acme", "u_made"}));
}

// The assistants see the library list the front end sees: the same rows in the same order, each
// with its counts and a finished job's preview (200 characters at most).
TEST_F(HostTest, JobListCarriesTheCountsAndPreviewOfTheLibraryList) {
  add_job("long", "Long talk", "", {std::string(250, 'a'), "second"}, "batch", "Anna");
  add_job("busy", "Still running", "", {"partial"});
  add_job("empty", "Nothing yet", "", {});
  exec("UPDATE jobs SET status = 'running' WHERE id = 'busy'");
  exec("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type) "
       "SELECT job_id, id, 0, 3, 0, 100, 'person' FROM segments WHERE job_id = 'long'");

  a::AppToolHost host(app_->state());
  const auto items = host.list_jobs();
  ASSERT_TRUE(items) << items.error();
  const Json front = ok("list_jobs");
  ASSERT_EQ(items->size(), front.size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    const Json& want = front[i];
    SCOPED_TRACE(item.job.id);
    EXPECT_EQ(item.job.id, want["job"]["id"]);
    EXPECT_EQ(item.segment_count, want["segment_count"]);
    EXPECT_EQ(item.speaker_count, want["speaker_count"]);
    EXPECT_EQ(item.redaction_count, want["redaction_count"]);
    EXPECT_EQ(item.preview_text ? Json(*item.preview_text) : Json(nullptr), want["preview_text"]);
  }
  auto find = [&](const std::string& id) {
    return *std::find_if(items->begin(), items->end(), [&](const auto& it) { return it.job.id == id; });
  };
  const auto& long_job = find("long");
  EXPECT_EQ(long_job.segment_count, 2);
  EXPECT_EQ(long_job.speaker_count, 1);
  EXPECT_EQ(long_job.redaction_count, 2);
  EXPECT_EQ(long_job.preview_text, std::string(200, 'a'));
  EXPECT_EQ(find("busy").preview_text, std::nullopt);
  EXPECT_EQ(find("empty").segment_count, 0);
}

// Titles read inside an open transaction are not kept: once it rolls back, the next read shows the
// rows as they are (the rollback leaves the connection's change count where the update moved it).
TEST_F(HostTest, TitlesReadInsideATransactionThatRollsBackAreNotKept) {
  seed_library();
  a::JobTitleCache cache;
  auto r = app_->state().db->with([&](tl::db::Conn& c) -> tl::Status {
    auto name_of = [&](const std::string& id) -> tl::Result<std::string> {
      const auto titles = TRY(cache.titles(c));
      for (const auto& e : *titles)
        if (e.title.id == id) return e.title.name;
      return std::string("(none)");
    };
    EXPECT_EQ(TRY(name_of("j_clients")), "Budget review");
    {
      auto tx = TRY(tl::db::Tx::begin(c));
      TRY(c.execute("UPDATE jobs SET name = 'Draft' WHERE id = 'j_clients'"));
      EXPECT_EQ(TRY(name_of("j_clients")), "Draft");
    }
    EXPECT_EQ(TRY(name_of("j_clients")), "Budget review");
    return {};
  });
  ASSERT_TRUE(r) << r.error();
}

TEST_F(HostTest, HighlightsAndSpeakerNamesAreGuarded) {
  add_job("j", "Talk", "", {"hello world", "second line"}, "batch", "Anna");
  exec("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('j', 'SPEAKER_01', 'Bert')");
  a::AppToolHost host(app_->state());
  const auto found = host.get_job("j");
  ASSERT_TRUE(found) << found.error();
  const auto& detail = *found;
  ASSERT_TRUE(detail);
  const std::string version = a::transcript_version(detail->segments);

  auto added = host.add_highlights("j", version, "#ffcc00", "why", {{detail->segments[0].id, 0, 5}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(std::holds_alternative<a::HighlightsAdded>(*added));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM highlights WHERE job_id = 'j' AND created_at < 100000000000"), 1);
  EXPECT_EQ(events("assistant-edits-changed"), 1u);

  exec("UPDATE segments SET text = 'hello there' WHERE position = 0");
  auto stale = host.add_highlights("j", version, "#ffcc00", std::nullopt, {{detail->segments[0].id, 0, 5}});
  ASSERT_TRUE(stale);
  ASSERT_TRUE(std::holds_alternative<a::HighlightsStale>(*stale));
  EXPECT_NE(std::get<a::HighlightsStale>(*stale).current_version, version);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM highlights"), 1);

  // One of two speakers renamed meanwhile: nothing changes.
  exec("UPDATE speakers SET display_name = 'Berta' WHERE speaker_key = 'SPEAKER_01'");
  auto renamed = host.rename_speakers("j", {{"SPEAKER_00", "Anna"}, {"SPEAKER_01", "Bert"}}, "Chair");
  ASSERT_TRUE(renamed);
  EXPECT_FALSE(*renamed);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM speakers WHERE display_name = 'Chair'"), 0);
  renamed = host.rename_speakers("j", {{"SPEAKER_00", "Anna"}, {"SPEAKER_01", "Berta"}}, "Chair");
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM speakers WHERE display_name = 'Chair'"), 2);
  EXPECT_EQ(events("assistant-edits-changed"), 2u);

  // The assistant mark replaces metadata that is not an object.
  exec("UPDATE jobs SET metadata_json = '[]' WHERE id = 'j'");
  ASSERT_TRUE(host.mark_made_by_assistant("j", "claude"));
  EXPECT_EQ(integer("SELECT metadata_json = '{\"made_by_assistant\":\"claude\"}' FROM jobs WHERE id = 'j'"), 1);
  EXPECT_EQ(host.mark_made_by_assistant("nope", "c").error().rfind("read metadata of nope: ", 0), 0u);
}

TEST_F(HostTest, MeetingListsLookupsAndRolledBackWrites) {
  add_folder("f", "F");
  add_job("m1", "Older", "f", {"a"}, "meeting");
  add_job("m2", "Newer", "f", {"b"}, "meeting");
  add_job("plain", "Import", "f", {"c"});
  add_prep("p_planned", "Planned", "f");
  exec("UPDATE jobs SET follow_up = 'waiting' WHERE id = 'm1'");
  a::AppToolHost host(app_->state());

  auto lists = host.list_meeting_jobs(false, 500);
  ASSERT_TRUE(lists) << lists.error();
  ASSERT_EQ(lists->meetings.size(), 2u);
  EXPECT_EQ(lists->meetings[0].job.id, "m2");
  ASSERT_EQ(lists->upcoming.size(), 1u);
  EXPECT_EQ(lists->upcoming[0].prep.id, "p_planned");
  auto waiting = host.list_meeting_jobs(true, 500);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->meetings.size(), 1u);
  EXPECT_EQ(waiting->meetings[0].job.id, "m1");

  auto plain = host.lookup_meeting("plain");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(std::holds_alternative<a::NotAMeeting>(*plain));
  auto planned = host.lookup_meeting("p_planned");
  ASSERT_TRUE(planned);
  const auto& record = std::get<a::MeetingFound>(*planned).record;
  EXPECT_FALSE(record.job);
  EXPECT_EQ(record.segment_count, 0);
  EXPECT_TRUE(std::holds_alternative<a::MeetingNotFound>(*host.lookup_meeting("nothing")));

  // A stale context note on a recording without a prep leaves no prep behind.
  const auto before = integer("SELECT COUNT(*) FROM meeting_preps");
  auto stale = host.save_context_note("m2", "x", "0000000000000000", "claude");
  ASSERT_TRUE(stale);
  EXPECT_TRUE(std::holds_alternative<a::SaveStale>(*stale));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_preps"), before);
  EXPECT_EQ(integer("SELECT prep_id IS NULL FROM jobs WHERE id = 'm2'"), 1);
  // With the version of the empty text it creates the prep for the recording and links it.
  auto saved = host.save_context_note("m2", "x", a::text_version(""), "claude");
  ASSERT_TRUE(saved);
  const auto& ok = std::get<a::NotesSaved>(*saved);
  ASSERT_TRUE(ok.prep_id);
  EXPECT_EQ(integer(("SELECT made_for_job = 'm2' AND title = 'Newer' FROM meeting_preps WHERE id = '" + *ok.prep_id + "'").c_str()), 1);

  // Enhanced notes wait for a finished recording; saving them ends the follow-up.
  exec("UPDATE jobs SET status = 'running' WHERE id = 'm1'");
  auto running = host.save_enhanced_notes("m1", "n", a::text_version(""), "claude");
  ASSERT_TRUE(running);
  EXPECT_EQ(std::get<a::SaveRefused>(*running).message, "the recording is running, not transcribed yet");
  exec("UPDATE jobs SET status = 'done' WHERE id = 'm1'");
  auto upper = host.save_enhanced_notes("m1", "n", "E3B0C44298FC1C14", "claude");
  EXPECT_TRUE(std::holds_alternative<a::SaveStale>(*upper));
  auto notes = host.save_enhanced_notes("m1", "n", a::text_version(""), "claude");
  ASSERT_TRUE(std::holds_alternative<a::NotesSaved>(*notes));
  EXPECT_EQ(integer("SELECT follow_up = 'done' AND enhanced_notes_by = 'claude' FROM jobs WHERE id = 'm1'"), 1);

  // The user's notes: append on blank notes replaces; over the cap is refused.
  auto first = host.write_user_notes("m1", "Agenda", a::text_version(""), true);
  ASSERT_TRUE(std::holds_alternative<a::NotesSaved>(*first));
  auto appended = host.write_user_notes("m1", "Decisions", a::text_version("Agenda"), true);
  ASSERT_TRUE(std::holds_alternative<a::NotesSaved>(*appended));
  EXPECT_EQ(std::get<a::NotesSaved>(*appended).version, a::text_version("Agenda\n\nDecisions"));
  auto over = host.write_user_notes("m1", std::string(30000, 'x'), a::text_version("Agenda\n\nDecisions"), true);
  EXPECT_EQ(std::get<a::SaveRefused>(*over).message, "the notes would be over 30000 characters");

  // A prep whose meeting was recorded is frozen, even with the right version.
  exec("UPDATE jobs SET prep_id = 'p_planned' WHERE id = 'plain'");
  auto prep = host.lookup_meeting("p_planned");
  const auto& stored = *std::get<a::MeetingFound>(*prep).record.prep;
  tl::preps::SavePrep change;
  change.id = stored.id;
  change.title = "Changed";
  auto refused = host.save_assistant_prep(change, a::prep_version(stored), "claude");
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<a::SaveRefused>(*refused).message, "this meeting has been recorded; its prep can no longer change");
}

}  // namespace
}  // namespace assistant_test
