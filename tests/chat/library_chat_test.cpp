// Library chat: the turn query, the history window, the stored scope, and whole turns through the
// real command table over a library whose vectors the test chooses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "chat/chat_provider.hpp"
#include "chat/library_chat.hpp"
#include "chat/stream.hpp"
#include "db/db_state.hpp"
#include "db/help_pages_guard.hpp"
#include "llm/dispatch.hpp"
#include "search/app_docs.hpp"
#include "search/hybrid.hpp"
#include "search/indexer.hpp"
#include "search/search_fixture.hpp"
#include "support/app_harness.hpp"
#include "support/env_guard.hpp"
#include "support/paused_look.hpp"

namespace {

namespace chat = talvora_offline_lib::chat;
namespace search = talvora_offline_lib::search;
namespace emb = talvora_offline_lib::embeddings;
using talvora_test::ChatProvider;
using talvora_test::llm::LlmError;
using talvora_test::llm::LlmMessage;
using talvora_test::llm::LlmRole;

TEST(LibraryChatTurn, ShortFollowUpsAreSearchedWithTheEarlierQuestion) {
  const std::vector<chat::HistoryPair> history{{"user", " What was the budget? "}, {"assistant", "Ten."}};
  const std::string q39(39, 'q');
  const std::string q40(40, 'q');
  const std::string accented39 = std::string(38, 'q') + "\u00e9";  // 39 characters, 40 bytes
  EXPECT_EQ(chat::build_turn_query(history, q39), "What was the budget? " + q39);
  EXPECT_EQ(chat::build_turn_query(history, accented39), "What was the budget? " + accented39);
  EXPECT_EQ(chat::build_turn_query(history, q40), q40);
  EXPECT_EQ(chat::build_turn_query({}, "short"), "short");
  EXPECT_EQ(chat::build_turn_query({{"assistant", "only an answer"}}, "short"), "short");
}

TEST(LibraryChatTurn, HistoryWindowKeepsTheNewestTwelveThousandCharacters) {
  const std::string k10(10'000, 'a');
  // 30,000 characters: only the newest fit; the window does not start with an answer.
  std::vector<chat::HistoryPair> history{{"user", k10}, {"assistant", k10}, {"user", "q2"}, {"assistant", k10}};
  auto window = chat::select_history_window(history);
  ASSERT_EQ(window.size(), 2U);
  EXPECT_EQ(window[0].second, "q2");
  // The newest message is taken however long, and stays even when it is an answer.
  window = chat::select_history_window({{"user", "old"}, {"assistant", std::string(20'000, 'b')}});
  ASSERT_EQ(window.size(), 1U);
  EXPECT_EQ(window[0].first, "assistant");
  // Exactly 12,000 in all is still inside.
  window = chat::select_history_window({{"user", std::string(6'000, 'c')}, {"assistant", std::string(6'000, 'd')}});
  EXPECT_EQ(window.size(), 2U);
  const auto messages = chat::history_to_messages({{"system", " s "}, {"assistant", "a"}});
  EXPECT_EQ(messages[0], (LlmMessage{LlmRole::User, "s"}));
  EXPECT_EQ(messages[1], (LlmMessage{LlmRole::Assistant, "a"}));
}

TEST(LibraryChatTurn, ScopeIsStoredCompactAndReadsEveryForm) {
  EXPECT_EQ(chat::serialize_library_chat_scope({{"f1"}, std::nullopt, {}}),
            R"({"folder_scope":["f1"],"speaker_filter":null,"job_filter":[]})");
  const auto empty = chat::parse_library_chat_scope("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->folder_scope.empty());
  EXPECT_FALSE(empty->speaker_filter.has_value());
  const auto array = chat::parse_library_chat_scope(R"([["f"], [], ["j"]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->speaker_filter, std::vector<std::string>{});
  EXPECT_EQ(array->job_filter, std::vector<std::string>{"j"});
  EXPECT_TRUE(chat::parse_library_chat_scope(R"({"other": 1})"));
  EXPECT_FALSE(chat::parse_library_chat_scope("not json"));
}

class LibraryChat : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false}));
    app_->state().embed->store(embedder_);
  }
  std::shared_ptr<ChatProvider> provider(std::vector<std::string> pieces, std::optional<LlmError> failure = {}) {
    auto p = std::make_shared<ChatProvider>(std::move(pieces), std::move(failure));
    app_->state().llm_dispatch->replace(p);
    return p;
  }
  Json request(const std::string& thread, const std::string& query, const std::string& stream,
               const std::string& mode = "library") {
    return {{"request", {{"thread_id", thread}, {"query", query}, {"stream_id", stream}, {"context_mode", mode}}}};
  }
  void job(const std::string& id, const std::string& name) {
    exec("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, created_at, "
         "updated_at) VALUES ('" + id + "', '" + name + "', '/x', 'en', 0, 0, 'done', 0, 0)");
  }
  // A segment with its stored vector.
  void segment(const std::string& job_id, double start, const std::string& key, const std::string& text,
               const std::vector<float>& vector) {
    exec("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('" + job_id +
         "', (SELECT COUNT(*) FROM segments WHERE job_id = '" + job_id + "'), " + std::to_string(start) + ", " +
         std::to_string(start + 1) + ", '" + key + "', '" + text + "')");
    store_vector(integer("SELECT MAX(id) FROM segments"), text, vector);
  }
  void store_vector(std::int64_t id, const std::string& text, const std::vector<float>& vector) {
    auto n = search::upsert_segment_embeddings(*app_->state().db, {{id, vector, search::text_sha256(text)}},
                                               emb::kModelVersion, 0);
    ASSERT_TRUE(n) << n.error();
  }
  std::vector<std::string> stream_events(const std::string& stream, std::int64_t stored_messages) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> out;
    while (std::chrono::steady_clock::now() < deadline) {
      out.clear();
      for (const auto& e : app_->events().events()) {
        if (e.name == "llm:chat:" + stream) out.push_back(e.payload_json);
      }
      const bool ended = !out.empty() && (out.back().find("\"done\"") != std::string::npos ||
                                          out.back().find("\"error\"") != std::string::npos);
      if (ended && integer("SELECT COUNT(*) FROM chat_thread_messages") >= stored_messages) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "stream " << stream << " did not end";
    return out;
  }

  std::shared_ptr<talvora_test::ScriptedEmbedder> embedder_ = std::make_shared<talvora_test::ScriptedEmbedder>();
};

// A thread that belongs to the transcript chat is refused before the question is stored.
TEST_F(LibraryChat, PerJobThreadsAreRefusedBeforeAnythingIsStored) {
  provider({"never"});
  job("j1", "J");
  exec("INSERT INTO chat_threads(id, job_id, context_mode, title, created_at, updated_at) "
       "VALUES ('legacy', NULL, 'job', 't', 1, 1), ('owned', 'j1', 'job', 't', 1, 1)");
  EXPECT_EQ(error("chat_with_library_streaming", request("legacy", "Hello?", "s1")),
            "thread legacy is a per-job chat thread \u2014 use chat_with_transcript_streaming");
  EXPECT_EQ(error("chat_with_library_streaming", request("owned", "Hello?", "s2")),
            "start_library_turn: thread owned belongs to job j1 \u2014 not a library thread");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages"), 0);
  EXPECT_EQ(integer("SELECT MAX(updated_at) FROM chat_threads"), 1);

  // Request checks come first too.
  EXPECT_EQ(error("chat_with_library_streaming", request("new", " \u3000 ", "s3")),
            "chat_with_library_streaming called with empty query");
  EXPECT_EQ(error("chat_with_library_streaming", request("new", "Q", "s4", "Library")),
            "invalid context_mode Library (expected 'library' or 'none')");
  EXPECT_EQ(error("chat_with_library_streaming", request("new", "Q", "s5", "job")),
            "invalid context_mode job (expected 'library' or 'none')");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_threads"), 2);
}

// Nothing found in library mode: the fixed answer streams without asking the model, and is stored.
TEST_F(LibraryChat, NoHitsStreamsTheFixedAnswer) {
  auto p = provider({"never"});
  p->title_reply = "Empty library";
  const Json out = ok("chat_with_library_streaming", request("t1", "What about the budget?", "nohits"));
  EXPECT_EQ(out.dump(), R"({"context_mode":"library","sources":[],"auto_detected_speakers":[]})");
  const auto events = stream_events("nohits", 2);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(nlohmann::json::parse(events[0])["text"], std::string(chat::kLibraryNoHitsAnswer));
  EXPECT_EQ(events[1], R"({"kind":"done","total_tokens":0})");
  EXPECT_TRUE(p->requests().empty());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages WHERE role = 'assistant' AND content LIKE "
                    "'I couldn''t find anything relevant%'"),
            1);
  for (int i = 0; i < 200 && ok("get_chat_thread", {{"threadId", "t1"}})["title"] != "Empty library"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ok("get_chat_thread", {{"threadId", "t1"}})["title"], "Empty library");
}

// Library mode: the user's passages become sources and cited context, help pages join the context
// under their own heading and nav hint but never appear among the sources.
TEST_F(LibraryChat, PassagesAndHelpPagesBuildTheContext) {
  const auto topic = talvora_test::axis_vector({{1, 1.0F}});
  const std::string question = "What did Ann say about the budget?";
  embedder_->set(question, topic);
  job("j1", "Budget review");
  exec("INSERT INTO speakers(job_id, speaker_key, display_name) VALUES ('j1', 'S0', 'Ann'), ('j1', 'S1', 'Bob')");
  segment("j1", 65, "S0", "We need more money for the budget.", topic);
  segment("j1", 5, "S1", "The budget is fine.", topic);  // Bob: outside the recognised speaker
  // A help page in the library, found by the same question.
  const search::AppDoc* page = nullptr;
  for (const auto& d : search::app_docs()) {
    if (d.slug == "search") page = &d;
  }
  ASSERT_NE(page, nullptr);
  auto synced = search::sync_one_db(*app_->state().db, *page, 1);
  ASSERT_TRUE(synced && *synced);
  const std::int64_t first_doc_segment =
      integer("SELECT MIN(id) FROM segments WHERE job_id = 'app-doc-search'");
  {
    // The page is written as the sync would write a page that says this.
    const talvora_offline_lib::db::HelpPageSync as_the_sync;
    exec("UPDATE segments SET text = 'Search finds the budget by meaning.' WHERE id = " +
         std::to_string(first_doc_segment));
  }
  store_vector(first_doc_segment, "Search finds the budget by meaning.", topic);

  auto p = provider({"Ann wants more [j1:t=1:05]."});
  const Json out = ok("chat_with_library_streaming", request("t1", "  " + question + " ", "lib"));
  EXPECT_EQ(out["context_mode"], "library");
  EXPECT_EQ(out["auto_detected_speakers"], Json::array({"Ann"}));
  ASSERT_EQ(out["sources"].size(), 1U) << out.dump();
  EXPECT_EQ(out["sources"][0]["job_id"], "j1");
  EXPECT_EQ(out["sources"][0]["speaker_display_name"], "Ann");
  stream_events("lib", 2);

  const auto requests = p->requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& m = requests[0];
  ASSERT_EQ(m.size(), 4U);
  EXPECT_EQ(m[0], (LlmMessage{LlmRole::System, std::string(chat::kLibraryChatPrompt)}));
  EXPECT_EQ(m[1].content,
            "## App documentation: \"Searching your library\" (nav: settings:ai)\n\n"
            "Search finds the budget by meaning.\n\n\n"
            "Here are the most relevant excerpts retrieved from the library, grouped by source. The source title "
            "(filename for documents, job name for recordings) is part of the context \u2014 names or topics that "
            "appear only in a title should be treated as information about the excerpts below it.\n\n"
            "## Source: \"Budget review\"\n\n[j1:t=1:05] Ann: We need more money for the budget.\n\n");
  EXPECT_EQ(m[2], (LlmMessage{LlmRole::Assistant, "Got it \u2014 ready for your questions."}));
  EXPECT_EQ(m[3], (LlmMessage{LlmRole::User, question}));
  EXPECT_TRUE(chat::kLibraryChatPrompt.ends_with("no \"Based on the excerpts\u2026\", no restating the question."));

  // A later turn keeps the stored mode and scope, whatever the request says.
  Json second = request("t1", "And Bob?", "lib2", "none");
  second["request"]["folder_scope"] = Json::array({"nowhere"});
  EXPECT_EQ(ok("chat_with_library_streaming", second)["context_mode"], "library");
  stream_events("lib2", 4);
}

// A remote provider without consent: a library turn whose search finds only a help page would still
// send the thread's earlier answers, which quote transcripts. Nothing is sent and nothing stored, for
// an existing thread and a new one alike; a consent given for the one request lets it through.
TEST_F(LibraryChat, RemoteTurnsNeedConsentBeforeAnythingIsStored) {
  const auto topic = talvora_test::axis_vector({{1, 1.0F}});
  // Long enough to be searched on its own, without the earlier question.
  const std::string question = "Where in the settings do I turn on searching by meaning?";
  embedder_->set(question, topic);
  const search::AppDoc* page = nullptr;
  for (const auto& d : search::app_docs()) {
    if (d.slug == "search") page = &d;
  }
  ASSERT_NE(page, nullptr);
  auto synced = search::sync_one_db(*app_->state().db, *page, 1);
  ASSERT_TRUE(synced && *synced);
  const std::int64_t doc_segment = integer("SELECT MIN(id) FROM segments WHERE job_id = 'app-doc-search'");
  {
    const talvora_offline_lib::db::HelpPageSync as_the_sync;
    exec("UPDATE segments SET text = 'Search finds words by meaning.' WHERE id = " + std::to_string(doc_segment));
  }
  store_vector(doc_segment, "Search finds words by meaning.", topic);
  exec("INSERT INTO chat_threads(id, job_id, context_mode, scope_json, title, created_at, updated_at) "
       "VALUES ('t1', NULL, 'library', '{}', 'Budget', 1, 1)");
  exec("INSERT INTO chat_thread_messages(thread_id, role, content, created_at) VALUES "
       "('t1', 'user', 'What did Ann say?', 1), ('t1', 'assistant', 'Ann said \"we need more money\" [j1:t=1:05].', 1)");

  auto remote = std::make_shared<ChatProvider>(std::vector<std::string>{"Use the search box."}, std::nullopt,
                                               /*offline=*/false);
  app_->state().llm_dispatch->replace(remote);
  const std::string refusal =
      "sending transcripts to openai_compatible needs your consent: allow it in the analysis settings";
  EXPECT_EQ(error("chat_with_library_streaming", request("t1", question, "r1")), refusal);
  EXPECT_EQ(error("chat_with_library_streaming", request("fresh", question, "r2")), refusal);
  // A later turn keeps the thread's library mode whatever the request says.
  EXPECT_EQ(error("chat_with_library_streaming", request("t1", question, "r3", "none")), refusal);
  EXPECT_TRUE(remote->requests().empty());
  EXPECT_TRUE(remote->completions().empty());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages"), 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_threads"), 1);
  EXPECT_EQ(integer("SELECT updated_at FROM chat_threads WHERE id = 't1'"), 1);

  Json once = request("t1", question, "r4");
  once["request"]["remote_consent_once"] = "openai_compatible";
  EXPECT_EQ(ok("chat_with_library_streaming", once)["sources"], Json::array());
  stream_events("r4", 4);
  ASSERT_EQ(remote->requests().size(), 1U);
  EXPECT_EQ(remote->requests()[0].at(4).content, "Ann said \"we need more money\" [j1:t=1:05].");
  EXPECT_EQ(ok("get_analyze_settings")["remote_consent"], Json::object()) << "nothing stored for later requests";
}

// The scope of a new thread narrows the passages: jobs, a folder with its sub-folders, speakers, and
// these together.
TEST_F(LibraryChat, TheRequestScopeNarrowsThePassages) {
  const auto topic = talvora_test::axis_vector({{2, 1.0F}});
  const std::string question = "What about the budget?";
  embedder_->set(question, topic);
  exec("INSERT INTO folders(id, name, parent_id, created_at, updated_at) VALUES ('a', 'A', NULL, 0, 0), "
       "('a-b', 'B', 'a', 0, 0)");
  job("j1", "In A");
  job("j2", "In A/B");
  job("j3", "Unfiled");
  exec("UPDATE jobs SET folder_id = 'a' WHERE id = 'j1'");
  exec("UPDATE jobs SET folder_id = 'a-b' WHERE id = 'j2'");
  exec("INSERT INTO speakers(job_id, speaker_key, display_name) VALUES ('j1', 'S0', 'Ann'), ('j2', 'S0', 'Bob'), "
       "('j3', 'S0', 'Cy Smith')");
  for (const char* j : {"j1", "j2", "j3"}) segment(j, 1, "S0", std::string("The budget came up in ") + j + ".", topic);
  provider({"Answer."});

  const struct {
    const char* name;
    Json scope;
    std::vector<std::string> jobs;
  } cases[] = {
      {"whole library", Json::object(), {"j1", "j2", "j3"}},
      {"job filter", {{"job_filter", {"j3"}}}, {"j3"}},
      {"folder with its sub-folder", {{"folder_scope", {"a"}}}, {"j1", "j2"}},
      {"speaker in any case", {{"speaker_filter", {"bob"}}}, {"j2"}},
      {"folder and speakers (a name under three letters is left out)",
       {{"folder_scope", {"a"}}, {"speaker_filter", {"ann", "cy"}}},
       {"j1"}},
      {"a folder that does not exist", {{"folder_scope", {"gone"}}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "scope-" + std::to_string(n++);
    Json r = request(id, question, id);
    for (const auto& [key, value] : c.scope.items()) r["request"][key] = value;
    const Json out = ok("chat_with_library_streaming", r);
    std::vector<std::string> jobs;
    for (const auto& source : out["sources"]) jobs.push_back(source["job_id"]);
    std::ranges::sort(jobs);
    EXPECT_EQ(jobs, c.jobs) << out.dump();
    stream_events(id, 2 * n);
  }
}

// Without a usable embedding model, a private conversation goes on without help pages; a library
// question fails (its question stays stored, as after any failure past the store step).
TEST_F(LibraryChat, NoneModeSurvivesAMissingEmbeddingModel) {
  talvora_test::EnvGuard models{"TALVORA_MODELS_DIR", std::nullopt};
  app_->state().embed = std::make_shared<emb::EmbedState>();
  app_->state().embed->set_opener(
      [](const auto&, const auto&) -> talvora_offline_lib::Result<emb::EmbedderHandle> { return talvora_offline_lib::err("broken model"); });
  talvora_test::link_test_model(dir_.path());
  auto p = provider({"Hi."});
  const Json out = ok("chat_with_library_streaming", request("p1", " Hello ", "none1", "none"));
  EXPECT_EQ(out.dump(), R"({"context_mode":"none","sources":[],"auto_detected_speakers":[]})");
  stream_events("none1", 2);
  const auto m = p->requests().at(0);
  ASSERT_EQ(m.size(), 2U);
  EXPECT_EQ(m[0], (LlmMessage{LlmRole::System, std::string(chat::kPrivateAssistantPrompt)}));
  EXPECT_EQ(m[1], (LlmMessage{LlmRole::User, "Hello"}));

  EXPECT_NE(error("chat_with_library_streaming", request("l1", "Hello", "lib1")).find("broken model"),
            std::string::npos);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages WHERE thread_id = 'l1'"), 1);
}

// Offline and without the embedding model a library question is answered from the full-text index,
// as library_search answers: no download is tried and the question gets its answer.
TEST_F(LibraryChat, WithoutTheEmbeddingModelTheFullTextIndexAnswers) {
  talvora_test::EnvGuard models{"TALVORA_MODELS_DIR", std::nullopt};
  talvora_test::EnvGuard server{"TALVORA_MODEL_BASE_URL", "https://127.0.0.1:1"};
  app_->state().embed = std::make_shared<emb::EmbedState>();
  bool opened = false;
  app_->state().embed->set_opener([&](const auto&, const auto&) -> talvora_offline_lib::Result<emb::EmbedderHandle> {
    opened = true;
    return talvora_offline_lib::err("no model");
  });
  job("j1", "Budget review");
  exec("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('j1', 0, 65, 66, "
       "'S0', 'We need more money for the budget.')");
  auto p = provider({"More money [j1:t=1:05]."});
  const Json out = ok("chat_with_library_streaming", request("off1", "More money for the budget?", "off"));
  ASSERT_EQ(out["sources"].size(), 1U) << out.dump();
  EXPECT_EQ(out["sources"][0]["job_id"], "j1");
  stream_events("off", 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages WHERE thread_id = 'off1' AND role = 'assistant'"), 1);
  EXPECT_FALSE(opened);
  EXPECT_EQ(p->requests().size(), 1U);
}

// The window's stop of a turn (its stream id) ends the turn's own search: held in the middle of the
// search's statement, the stop is seen at the next look and the command answers that the search
// was stopped, before the model is asked anything.
TEST_F(LibraryChat, TheWindowsStopEndsTheTurnsSearch) {
  job("j1", "Long talk");
  exec(talvora_test::many_searchable_segments_sql("j1"));
  auto p = provider({"never"});
  const auto turn = talvora_test::stop_while_held(
      [&] { return error("chat_with_library_streaming", request("stop1", "searchable segments", "stop-1")); },
      [&] { EXPECT_EQ(ok("cancel_llm_call", {{"request", {{"kind", "chat"}, {"id", "stop-1"}}}}), Json(nullptr)); });
  ASSERT_TRUE(turn.held) << "the turn's search never looked at its limit";
  EXPECT_TRUE(turn.released_by_condition);
  EXPECT_EQ(turn.later_looks, 0);
  EXPECT_NE(turn.answer.find(search::kSearchStoppedText), std::string::npos) << turn.answer;
  EXPECT_TRUE(p->requests().empty());
}

// A stream that ends early (the provider stops mid-answer) leaves one thread with the question
// and the part of the answer that arrived, and the thread reads back whole.
TEST_F(LibraryChat, AStreamCutShortLeavesConsistentRows) {
  const auto topic = talvora_test::axis_vector({{2, 1.0F}});
  embedder_->set("Where is the plan?", topic);
  job("j1", "Plan");
  segment("j1", 0, "S0", "The plan is in the drawer.", topic);
  provider({"It is in ", "the dra"}, LlmError::cancelled());
  ok("chat_with_library_streaming", request("c1", "Where is the plan?", "cut"));
  const auto events = stream_events("cut", 2);
  ASSERT_EQ(events.size(), 3U);
  EXPECT_NE(events[2].find("\"kind\":\"error\""), std::string::npos);
  const auto msgs = ok("get_chat_thread_messages", {{"threadId", "c1"}});
  ASSERT_EQ(msgs.size(), 2U);
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(msgs[1]["content"], "It is in the dra");
  const auto thread = ok("get_chat_thread", {{"threadId", "c1"}});
  EXPECT_EQ(thread["message_count"], 2);
  EXPECT_EQ(thread["context_mode"], "library");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_threads"), 1);
}

}  // namespace
