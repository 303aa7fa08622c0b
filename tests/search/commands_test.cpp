// The search commands through the real command table of a headless back end, with an embedder and
// a language model whose answers the test chooses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "db/db_state.hpp"
#include "llm/dispatch.hpp"
#include "search/commands.hpp"
#include "search/indexer.hpp"
#include "search/library_questions.hpp"
#include "search/scripted_provider.hpp"
#include "search/search_fixture.hpp"
#include "settings/settings_state.hpp"
#include "support/app_harness.hpp"
#include "support/dispatched_answers.hpp"
#include "support/env_guard.hpp"
#include "support/paused_look.hpp"

namespace {

namespace emb = talvora_offline_lib::embeddings;
namespace search = talvora_offline_lib::search;
using talvora_test::axis_vector;
using talvora_test::ScriptedProvider;

// Each test gets a fresh app and a fresh embedder. Background tasks are off, so segments stay
// unindexed until a test runs an indexing command, which is what makes exact counts of dirty and
// indexed segments possible.
class SearchCommands : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false}));
    // The embedder goes in after start_app because the app's state has to exist first; a failed
    // start leaves SetUp at the ASSERT, before this line touches that state.
    app_->state().embed->store(embedder_);
  }
  // The arguments are pasted straight into the SQL text, so none may contain a single quote. An
  // empty folder becomes SQL NULL, which puts the job in no folder, rather than an empty folder
  // id.
  void job(const std::string& id, const std::string& name, const std::string& folder = "") {
    exec("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, created_at, "
         "updated_at, folder_id) VALUES ('" + id + "', '" + name + "', '/x', 'en', 0, 0, 'done', 0, 0, " +
         (folder.empty() ? std::string("NULL") : "'" + folder + "'") + ")");
  }
  // Every segment is written with position 0 and lasts one second, so tests that add several to
  // one job tell them apart by start time or text, not by position. As in job(), the text must not
  // contain a single quote.
  void segment(const std::string& job_id, const std::string& text, double start = 0, const std::string& key = "S1") {
    exec("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('" + job_id +
         "', 0, " + std::to_string(start) + ", " + std::to_string(start + 1) + ", '" + key + "', '" + text + "')");
  }
  void provider(std::shared_ptr<ScriptedProvider> p) { app_->state().llm_dispatch->replace(std::move(p)); }

  std::shared_ptr<talvora_test::ScriptedEmbedder> embedder_ = std::make_shared<talvora_test::ScriptedEmbedder>();
};

// Indexed segments are found; edits and deletions never leave a stale or deleted hit behind.
TEST_F(SearchCommands, IndexThenSearchStaysTrueToTheLibrary) {
  job("j1", "Planning meeting");
  segment("j1", "we talked about the budget for next year", 0);
  segment("j1", "and then about the holiday party plans", 5);
  // The first segment and the query "money" get the same axis, so they match fully by vector. The
  // word "money" is in neither segment, so a hit can only come from the semantic side, which is
  // why fts_rank is expected to be null below.
  embedder_->set("we talked about the budget for next year", axis_vector({{0, 1.0F}}));
  embedder_->set("money", axis_vector({{0, 1.0F}}));

  // Comparing the dumped text pins the order of the keys and their spelling as well as the values.
  EXPECT_EQ(ok("embedding_status", {{"request", {{"job_id", "j1"}}}}).dump(),
            R"({"dirty_segments_total":2,"dirty_segments_for_job":2,"auto_embed":true,"model_version":"bge-m3.int8.v1"})");
  auto stats = ok("retro_index_all");
  EXPECT_EQ(stats["jobs_visited"], 1);
  EXPECT_EQ(stats["segments_indexed"], 2);
  EXPECT_EQ(ok("embedding_status", {{"request", Json::object()}})["dirty_segments_total"], 0);
  // A null job_id means no job was asked about and gives a null count; an id that matches no job,
  // as in the next check, gives 0.
  EXPECT_EQ(ok("embedding_status", {{"request", {{"job_id", nullptr}}}})["dirty_segments_for_job"], nullptr);
  EXPECT_EQ(ok("embedding_status", {{"request", {{"job_id", "nope"}}}})["dirty_segments_for_job"], 0);

  provider(std::make_shared<ScriptedProvider>("anthropic", false, std::string("1")));
  // The vector was registered for "money" without spaces, so finding the segment also depends on
  // the query being trimmed before it is embedded.
  auto hits = ok("library_search", {{"request", {{"query", " money "}, {"k", 20}}}});
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0]["text"], "we talked about the budget for next year");
  EXPECT_EQ(hits[0]["semantic_rank"], 1);
  EXPECT_EQ(hits[0]["fts_rank"], nullptr);

  // The text changes: until the sweep re-indexes it, the old vector must not answer for it.
  exec("UPDATE segments SET text = 'nothing to see in this segment now' WHERE start_seconds = 0");
  // Only the edited segment has become dirty; the party segment keeps its vector, hence 1 and not
  // 2.
  auto swept = ok("index_job_dirty", {{"jobId", "j1"}});
  EXPECT_EQ(swept["segments_indexed"], 1);
  // Either outcome is accepted here: no hits, or hits that are only weakly similar. What must not
  // appear is the old text or the old vector's full similarity.
  for (const auto& h : ok("library_search", {{"request", {{"query", "money"}}}})) {
    EXPECT_LT(h["semantic_similarity"].get<double>(), 0.5) << h.dump();
    EXPECT_NE(h["text"], "we talked about the budget for next year");
  }

  // The vector has to be registered before the sweep below, because the segment is embedded at
  // that moment.
  embedder_->set("budget words again in here", axis_vector({{0, 1.0F}}));
  segment("j1", "budget words again in here", 9);
  ok("index_job_dirty", {{"jobId", "j1"}});
  // Exactly one hit before the deletion proves that the empty result afterwards is due to the
  // deletion. The later query adds "budget", a word of this segment, so a leftover full-text entry
  // would show up too, and the count of vec_segments covers leftover vectors.
  ASSERT_EQ(ok("library_search", {{"request", {{"query", "money"}}}}).size(), 1U);
  exec("DELETE FROM jobs WHERE id = 'j1'");
  EXPECT_TRUE(ok("library_search", {{"request", {{"query", "money budget"}}}}).empty());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM vec_segments"), 0);
}

TEST_F(SearchCommands, SearchArgumentsAndEmptyQueries) {
  EXPECT_EQ(ok("library_search", {{"request", {{"query", "   "}}}}), Json::array());
  // A blank query is answered without embedding anything, so it costs no model call.
  EXPECT_EQ(embedder_->calls.load(), 0);
  // The inner braces make a JSON array holding the number 1, where job ids are strings. The
  // arguments are refused as a whole, with both the parameter and the command named in the
  // message.
  const std::string bad = error("library_search", {{"request", {{"query", "x"}, {"job_filter", {1}}}}});
  EXPECT_TRUE(bad.starts_with("invalid args `request` for command `library_search`")) << bad;
  // A job that does not exist is an error from the step that marks the job as indexed, not a
  // successful sweep of zero segments.
  EXPECT_TRUE(error("index_job_dirty", {{"jobId", "missing"}}).starts_with("mark job indexed: "));
}

TEST_F(SearchCommands, LibrarySpeakers) {
  // Folder c lies inside p and job a is in c, so a scope of p reaches job a only if subfolders are
  // followed. Job b is in no folder.
  exec("INSERT INTO folders(id, name, parent_id, created_at, updated_at) VALUES ('p', 'P', NULL, 0, 0), "
       "('c', 'C', 'p', 0, 0)");
  job("a", "A", "c");
  job("b", "B");
  exec("INSERT INTO speakers(job_id, speaker_key, display_name) VALUES ('a', 'S1', 'Speaker 1'), ('a', 'S2', "
       "'Speaker 1'), ('a', 'S3', 'anna'), ('b', 'S1', 'Speaker 1'), ('b', 'S2', 'Anna')");
  // A null scope covers the whole library. Names are grouped by exact spelling, so "anna" and
  // "Anna" stay two entries, and "Speaker 1" counts speaker rows rather than jobs: two in job a
  // and one in job b make 3.
  auto all = ok("list_library_speakers", {{"request", {{"folder_scope", nullptr}}}});
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[2].dump(), R"({"display_name":"Speaker 1","occurrences":3})");
  // Job b drops out, which leaves two "Speaker 1" rows and one "anna". A plain byte order would
  // put the capital S first, so the expected order rules that out.
  EXPECT_EQ(ok("list_library_speakers", {{"request", {{"folder_scope", {"p"}}}}}).dump(),
            R"([{"display_name":"anna","occurrences":1},{"display_name":"Speaker 1","occurrences":2}])");
  // A scope that names an unknown folder gives an empty list; it does not fall back to the whole
  // library.
  EXPECT_EQ(ok("list_library_speakers", {{"request", {{"folder_scope", {"gone"}}}}}), Json::array());
}

TEST_F(SearchCommands, AskAnything) {
  job("j1", "Weekly sync");
  exec("INSERT INTO speakers(job_id, speaker_key, display_name) VALUES ('j1', 'S1', 'Brennick Asp'), "
       "('j1', 'S2', 'Ysolde Brenn')");
  segment("j1", "brennick explains the new roadmap", 75.9, "S1");
  segment("j1", "ysolde asks about the roadmap dates", 12, "S2");
  // Both segments and the question share one vector, so similarity cannot separate them. When a
  // single source comes back further down, it is the speaker filter that removed the other.
  embedder_->set("brennick explains the new roadmap", axis_vector({{0, 1.0F}}));
  embedder_->set("ysolde asks about the roadmap dates", axis_vector({{0, 1.0F}}));
  embedder_->set("what did brennick say", axis_vector({{0, 1.0F}}));
  ok("retro_index_all");

  // Unlike library_search, which answers a blank query with an empty array, this command treats it
  // as an error.
  EXPECT_EQ(error("ask_anything", {{"request", {{"query", "  "}}}}), "ask_anything called with empty query");
  // With no transcript in scope the command returns a fixed sentence as a normal answer, so
  // callers do not see an error for an empty folder.
  auto gone = ok("ask_anything", {{"request", {{"query", "anything"}, {"folder_scope", {"gone"}}}}});
  EXPECT_EQ(gone["answer"], "No transcripts in the selected folder yet.");

  // The test keeps its own pointer to the provider so that it can read the recorded requests
  // afterwards. The spaces around the scripted reply check that the answer is trimmed.
  auto local = std::make_shared<ScriptedProvider>("local_llama", true, std::string("  He explained the roadmap.  "));
  provider(local);
  auto answer = ok("ask_anything", {{"request", {{"query", "what did brennick say"}}}});
  EXPECT_EQ(answer["answer"], "He explained the roadmap.");
  EXPECT_EQ(answer["auto_detected_speakers"], Json::array({"Brennick Asp"}));
  ASSERT_EQ(answer["sources"].size(), 1U);  // the speaker filter narrows the retrieval
  EXPECT_EQ(answer["scope_folder_count"], 0);
  ASSERT_EQ(local->requests.size(), 1U);
  // This refers into the provider's record of requests. The next question goes to the same
  // provider and may grow that record, so the reference is used only before then.
  const auto& m = local->requests[0];
  ASSERT_EQ(m.size(), 4U);
  EXPECT_EQ(m[0].content, search::kLibrarySystemPrompt);
  // The start of 75.9 seconds is cut down to 1:15, not rounded up to 1:16, and the key S1 is
  // replaced by the speaker's display name.
  EXPECT_NE(m[1].content.find("## Source: \"Weekly sync\"\n\n[j1:t=1:15] Brennick Asp: brennick explains"),
            std::string::npos)
      << m[1].content;
  EXPECT_EQ(m[2].content, search::kLibraryPrimedTurn);
  EXPECT_EQ(m[3].content, "what did brennick say");

  // An empty override is different from a missing one: it switches detection off and searches all
  // speakers, so both segments return although the question still names Brennick.
  auto both = ok("ask_anything", {{"request", {{"query", "what did brennick say"}, {"speaker_override", Json::array()}}}});
  EXPECT_EQ(both["auto_detected_speakers"], Json::array());
  EXPECT_EQ(both["sources"].size(), 2U);
  EXPECT_EQ(both["sources"][0].size(), 12U);

  // A remote provider gets no transcript text without the user's consent.
  provider(std::make_shared<ScriptedProvider>("anthropic", false, std::string("x")));
  EXPECT_NE(error("ask_anything", {{"request", {{"query", "what did brennick say"}}}}).find("consent"),
            std::string::npos);
}

// Without the embedding model keyword search still answers, from the full-text index alone, and
// neither a search nor the indexing after a job tries to fetch the model or reports a failure.
class SearchWithoutModel : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    // Any download attempt would fail and turn into an error: nothing may try one.
    env_.set("TALVORA_MODEL_BASE_URL", "https://127.0.0.1:1");
    // No embedder is stored after the start, unlike in SearchCommands; that is the state these
    // tests are about.
    ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false}));
  }
  // A job of 3,000 segments that kLongTalkSearch finds, long enough that the search's statement
  // looks at its limit many times; the id of its first segment.
  std::int64_t long_talk() {
    exec("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, created_at, "
         "updated_at) VALUES ('j1', 'Long talk', '/x', 'en', 0, 0, 'done', 0, 0)");
    exec(talvora_test::many_searchable_segments_sql("j1"));
    return integer("SELECT id FROM segments WHERE position = 0");
  }
  inline static const Json kLongTalkSearch = {{"request", {{"query", "searchable segments"}}}};
  // A member rather than a local of SetUp, so the setting lasts through the test body.
  talvora_test::EnvGuard env_;
};

TEST_F(SearchWithoutModel, KeywordSearchAnswersAndIndexingIsSkippedQuietly) {
  exec("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, created_at, "
       "updated_at) VALUES ('jfk', 'Speech', '/x', 'en', 0, 0, 'done', 0, 0)");
  // More matches than a single arm's fused score would ever let through (rank 30 and below).
  for (int i = 0; i < 35; ++i) {
    exec("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('jfk', " +
         std::to_string(i) + ", " + std::to_string(i) + ", " + std::to_string(i + 1) +
         ", 'S1', 'ask not what your country can do for you, part " + std::to_string(i) + "')");
  }
  // A 36th segment without the query word, so that 35 hits below means the matches and not simply
  // the whole job.
  exec("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('jfk', 99, 99, "
       "100, 'S1', 'nothing that matches the word asked for here')");

  // The capital letter checks that matching ignores case, and k is above 35 so that the number of
  // matches, not the limit, decides the count.
  const Json hits = ok("library_search", {{"request", {{"query", "Country"}, {"k", 50}}}});
  ASSERT_EQ(hits.size(), 35U);
  EXPECT_EQ(hits[0]["job_id"], "jfk");
  EXPECT_EQ(hits[0]["semantic_rank"], nullptr);
  EXPECT_EQ(hits[0]["fts_rank"], 1);
  EXPECT_EQ(ok("library_search", {{"request", {{"query", "country"}}}}).size(), 20U);  // the default k
  EXPECT_TRUE(ok("library_search", {{"request", {{"query", "zebra"}}}}).empty());

  // Both indexing entry points are called directly, because background tasks are off and nothing
  // else would start them.
  search::spawn_post_transcription_embedding(search::index_context(app_->state()), "jfk");
  search::run_startup_catch_up(search::index_context(app_->state()), std::chrono::milliseconds(0));
  // The open transcript's sweep after an edit: nothing to do, and no error for the window.
  EXPECT_EQ(ok("index_job_dirty", {{"jobId", "jfk"}})["segments_indexed"], 0);
  for (const auto& e : app_->events().take()) EXPECT_EQ(e.payload_json.find("\"error\""), std::string::npos) << e.payload_json;
  // A skipped job must not be recorded as indexed, since no vectors were made for it.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM job_embedding_status"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "models" / "bge-m3-int8.partial"));
}

// While a search holds the library, an edit that comes meanwhile waits for the connection: the
// search gives way to it past its hold limit (none here) and the edit is served; the search answers
// that it was stopped, never with the hits of the part it had read.
TEST_F(SearchWithoutModel, ASearchGivesWayToAnEditThatWaitsForTheLibrary) {
  const std::int64_t segment = long_talk();
  const Json edit = {{"request",
                      {{"job_id", "j1"},
                       {"segment_id", segment},
                       {"text", "an edited line"},
                       {"words_json", "[]"},
                       {"expected_edit_version", 0}}}};

  // The limit is shared by the whole process. exchange sets it to 0 and hands back the old value,
  // and the destructor restores that even when an ASSERT leaves the test early, so later tests
  // keep the normal limit.
  struct HoldLimit {
    std::int64_t before = search::search_hold_limit_ms.exchange(0);
    ~HoldLimit() { search::search_hold_limit_ms = before; }
  } no_hold_limit;
  talvora_test::DispatchedAnswers answers;
  {
    // The search is held at one of its looks until someone else waits for the connection. Checking
    // held() before sending the edit fixes the order: the edit is sure to arrive while the search
    // has the library, without any sleeping.
    talvora_test::PausedLook pause([](const talvora_offline_lib::db::Conn& c) { return c.waiting_holders() > 0; });
    answers.invoke(app_->state(), "search", "library_search", kLongTalkSearch);
    ASSERT_TRUE(pause.held());
    answers.invoke(app_->state(), "edit", "update_segment", edit);
    // The outer optional tells whether an answer arrived at all, the inner value whether the
    // command succeeded; both are checked for each command.
    const auto edited = answers.wait("edit");
    ASSERT_TRUE(edited.has_value());
    EXPECT_TRUE(edited->has_value()) << talvora_test::answer_text(*edited);
    EXPECT_TRUE(pause.released_by_condition());
    const auto searched = answers.wait("search");
    ASSERT_TRUE(searched.has_value());
    ASSERT_FALSE(searched->has_value()) << searched->value().size() << " hits";
    EXPECT_EQ(talvora_test::error_text(searched->error()), search::search_too_long_text(std::chrono::milliseconds(0)));
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM segments WHERE text = 'an edited line'"), 1);
  // Nobody waits: the same search runs to its end.
  EXPECT_EQ(ok("library_search", kLongTalkSearch).size(), search::kDefaultHits);
}

// A search through the table ends at its command's token (fired by quitting here, as by its
// deadline): the statement that holds the library stops at its next look.
TEST_F(SearchWithoutModel, ASearchStopsAtItsCommandsToken) {
  long_talk();
  // Declared before the pause whose condition reads it by reference, so it outlives that pause. It
  // is atomic because the condition may be evaluated on another thread.
  std::atomic<bool> quit{false};
  talvora_test::DispatchedAnswers answers;
  {
    talvora_test::PausedLook pause([&](const talvora_offline_lib::db::Conn&) { return quit.load(); });
    answers.invoke(app_->state(), "search", "library_search", kLongTalkSearch);
    ASSERT_TRUE(pause.held());
    // The token is cancelled before quit lets the search go on. In the reverse order the statement
    // could resume, find the token not yet fired, and read further.
    app_->state().shutdown.cancel();
    quit = true;
    const auto searched = answers.wait("search");
    ASSERT_TRUE(searched.has_value());
    EXPECT_FALSE(searched->has_value());
    // Waiting until the commands are idle makes the count of later looks final; 0 then means the
    // statement ended at the very look where it was held.
    ASSERT_TRUE(app_->state().commands->wait_idle(talvora_offline_lib::util::runtime::deadline_in(std::chrono::minutes(1))));
    EXPECT_TRUE(pause.released_by_condition());
    EXPECT_EQ(pause.later_looks(), 0);
  }
}

TEST(LibraryContext, GroupsOrdersAndReferences) {
  // Sources built here have a speaker key but no display name, so the expected text shows the key
  // S1 standing in for the name.
  auto src = [](std::string job, std::string name, double start, std::string text, std::string kind = "audio",
                std::optional<int> page = std::nullopt) {
    search::AnswerSource s;
    s.job_id = std::move(job);
    s.job_name = std::move(name);
    s.start_seconds = start;
    s.text = std::move(text);
    s.source_kind = std::move(kind);
    s.page = page;
    s.speaker_key = "S1";
    return s;
  };
  // Jobs appear in order of first mention, j1 and then abc, and segments within a job by start
  // time, so 12 comes before 75.9. The entry at 3725 has blank text and is dropped. Job abc has
  // only blank names and gets no heading; its two entries both start at 0 and keep their given
  // order.
  const std::vector<search::AnswerSource> sources{
      src("j1", "Call", 75.9, "later words"), src("abc", "  ", 0, "page words", "document", 4),
      src("j1", "Call", 12, "early words"),   src("abc", "", 0, "no page", "document"),
      src("j1", "Call", 3725, "  "),
  };
  const std::string ctx = search::build_library_context(sources);
  // The context starts with an introduction that ends at the first blank line; it is cut off so
  // the check covers only the sources.
  const std::string body = ctx.substr(ctx.find("\n\n") + 2);
  EXPECT_EQ(body,
            "## Source: \"Call\"\n\n[j1:t=0:12] S1: early words\n[j1:t=1:15] S1: later words\n\n"
            "[abc:p=4] S1: page words\n[abc] S1: no page\n\n");
  // 3725 seconds is 1 hour, 2 minutes and 5 seconds; once there are hours, the minutes are padded
  // to two digits. A negative time is shown as zero.
  EXPECT_EQ(search::format_source_time(3725), "1:02:05");
  EXPECT_EQ(search::format_source_time(-3), "0:00");
}

TEST(SpeakerDetection, Table) {
  const std::vector<std::string> names{"Brannoc Telt", "Telmo", "Te", "Ysolde Brenn", "Brennick Asp"};
  // A query word matches when some word of a name starts with it: "tel" fits Telt and Telmo. It
  // does not work the other way round, so the name "Te" is not found. Results keep the order of
  // the list.
  EXPECT_EQ(search::detect_speakers_in_query("what did tel say", names),
            (std::vector<std::string>{"Brannoc Telt", "Telmo"}));
  // "Brenn" is shorter than "brennick", so Ysolde Brenn is not taken for the person asked about.
  EXPECT_EQ(search::detect_speakers_in_query("what did brennick say", names), std::vector<std::string>{"Brennick Asp"});
  // As prefixes, "a" would fit Asp and "b" would fit Brannoc, so words this short must be ignored.
  EXPECT_TRUE(search::detect_speakers_in_query("a b", names).empty());
}

}  // namespace

namespace {

// The real (generated) model through the commands: a real transcript among synthetic segments is
// indexed, counted and found.
class RealModelSearch : public talvora_test::CommandHarness {};

TEST_F(RealModelSearch, IndexesAndFindsARealTranscript) {
  talvora_test::link_test_model(dir_.path());
  talvora_test::EnvGuard env("TALVORA_MODELS_DIR", std::nullopt);
  ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false}));
  exec("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, created_at, "
       "updated_at) VALUES ('jfk', 'Inaugural', '/x', 'en', 0, 0, 'done', 0, 0), "
       "('syn', 'Synthetic', '/y', 'en', 0, 0, 'done', 0, 0)");
  exec(std::string("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
                   "('jfk', 0, 0, 11, 'S1', '") + talvora_test::kJfkText + "')");
  // These 40 segments plus the one real transcript make the 41 counted below, and they give the
  // search something to rank the transcript against.
  for (int i = 0; i < 40; ++i) {
    exec("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('syn', " +
         std::to_string(i) + ", 0, 1, 'S1', 'synthetic segment number " + std::to_string(i) + " about the weather')");
  }
  EXPECT_EQ(ok("embedding_status", {{"request", Json::object()}})["dirty_segments_total"], 41);
  auto stats = ok("retro_index_all");
  EXPECT_EQ(stats["jobs_visited"], 2);
  EXPECT_EQ(stats["segments_indexed"], 41);
  EXPECT_EQ(ok("embedding_status", {{"request", Json::object()}})["dirty_segments_total"], 0);
  app_->state().llm_dispatch->replace(std::make_shared<ScriptedProvider>("anthropic", false, std::string("1")));
  // The same words give the same vector: the segment leads both arms.
  auto hits = ok("library_search", {{"request", {{"query", talvora_test::kJfkText}}}});
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["job_id"], "jfk");
  EXPECT_EQ(hits[0]["semantic_rank"], 1);
  EXPECT_EQ(hits[0]["fts_rank"], 1);
  EXPECT_NEAR(hits[0]["semantic_similarity"].get<double>(), 1.0, 1e-3);
}

}  // namespace
