// Transcript chat: context lines, mode choice, the message list the provider receives and the
// streamed answer's events and stored message, through the real command table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "chat/chat_provider.hpp"
#include "chat/stream.hpp"
#include "chat/transcript_chat.hpp"
#include "llm/budget.hpp"
#include "llm/dispatch.hpp"
#include "llm/providers/local_llama.hpp"
#include "llm/scripted_source.hpp"
#include "search/hybrid.hpp"
#include "search/indexer.hpp"
#include "search/search_fixture.hpp"
#include "support/app_harness.hpp"
#include "support/env_guard.hpp"
#include "support/paused_look.hpp"
#include "support/test_models.hpp"
#include "support/waiting_provider.hpp"

namespace {

namespace chat = talvora_offline_lib::chat;
using talvora_test::ChatProvider;
using talvora_test::llm::LlmError;
using talvora_test::llm::LlmRole;

TEST(ChatContext, StampsLabelsAndTrimming) {
  const struct {
    chat::ChatLine line;
    std::string rendered;
  } cases[] = {
      {{"Speaker 2", "  hello there \n", std::nullopt, 5.0}, "[t=0:05] Speaker 2: hello there\n"},
      {{"A", "x", std::nullopt, 65.4}, "[t=1:05] A: x\n"},
      {{"A", "x", std::nullopt, 3725.0}, "[t=1:02:05] A: x\n"},
      {{"A", "x", std::nullopt, -3.0}, "[t=0:00] A: x\n"},
      {{"A", "x", std::nullopt, std::nan("")}, "[t=0:00] A: x\n"},
      {{"A", "x", 3, 999.0}, "[p=3] A: x\n"},
      {{"A", " \u3000 ", std::nullopt, 1.0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::format_context_lines({c.line}), c.rendered) << c.rendered;
}

TEST(ChatContext, CapStopsAtTheLineThatCrossesIt) {
  // Each rendered line: "[t=0:00] A: " (12 bytes) + text + "\n".
  std::vector<chat::ChatLine> lines{{"A", std::string(19'987, 'a'), std::nullopt, 0},
                                    {"A", std::string(19'987, 'b'), std::nullopt, 0},  // ends at exactly 40,000
                                    {"A", std::string(100, 'c'), std::nullopt, 0},
                                    {"A", "z", std::nullopt, 0}};
  const std::string out = chat::format_context_lines(lines);
  EXPECT_EQ(out.size(), 40'000U + chat::kTruncationNotice.size());
  EXPECT_TRUE(out.ends_with(std::string("b\n") + std::string(chat::kTruncationNotice)));
  EXPECT_EQ(chat::kTruncationNotice.size(), 70U);
  EXPECT_EQ(out.find("A: z"), std::string::npos);  // a shorter line after the crossing one stays out
}

// History beyond the budget is dropped oldest first; roles other than "assistant" go as user.
TEST(ChatContext, HistoryKeepsTheNewestMessagesThatFit) {
  const std::string big(15'000, 'h');
  std::vector<std::pair<std::string, std::string>> history{
      {"user", "oldest " + big}, {"assistant", big}, {"system", " s "}, {"user", big}, {"assistant", " last "}};
  const auto sent = chat::history_messages(history);
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[0].role, LlmRole::Assistant);
  EXPECT_EQ(sent[1], (talvora_test::llm::LlmMessage{LlmRole::User, "s"}));
  EXPECT_EQ(sent[3], (talvora_test::llm::LlmMessage{LlmRole::Assistant, "last"}));
}

class TranscriptChat : public talvora_test::CommandHarness {
 protected:
  void SetUp() override { ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false})); }
  void job(const std::string& id, const std::string& name) {
    exec("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, created_at, "
         "updated_at) VALUES ('" + id + "', '" + name + "', '/x', 'en', 0, 0, 'done', 0, 0)");
  }
  void segment(const std::string& job_id, int pos, double start, const std::string& key, const std::string& text) {
    exec("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('" + job_id +
         "', " + std::to_string(pos) + ", " + std::to_string(start) + ", " + std::to_string(start + 1) + ", '" + key +
         "', '" + text + "')");
  }
  std::shared_ptr<ChatProvider> provider(std::vector<std::string> pieces, std::optional<LlmError> failure = {},
                                         bool offline = true) {
    auto p = std::make_shared<ChatProvider>(std::move(pieces), std::move(failure), offline);
    app_->state().llm_dispatch->replace(p);
    return p;
  }
  Json request(const std::string& thread, const std::string& query, const std::string& stream = "s-1") {
    return {{"request", {{"job_id", "j1"}, {"thread_id", thread}, {"query", query}, {"stream_id", stream}}}};
  }
  // The events of one stream once it has ended (an error or done event arrived and the answer, if
  // any, had time to be stored).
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
};

TEST_F(TranscriptChat, StreamsTheAnswerAndSendsTheFullTranscript) {
  job("j1", "  Budget review ");
  segment("j1", 0, 5, "SPEAKER_00", "  We need more money. ");
  segment("j1", 1, 65.4, "SPEAKER_03", "Agreed.");
  segment("j1", 2, 70, "SPEAKER_00", "   ");
  exec("INSERT INTO speakers(job_id, speaker_key, display_name) VALUES ('j1', 'SPEAKER_00', 'Ann')");
  auto p = provider({"The budget", " grows [t=0:05]."});
  p->title_reply = "\"Money talk\"";

  EXPECT_EQ(ok("chat_with_transcript_streaming", request("t1", "  What about money?  ")).dump(), R"({"mode":"full"})");
  EXPECT_EQ(stream_events("s-1", 2),
            (std::vector<std::string>{R"({"kind":"delta","text":"The budget"})",
                                      R"({"kind":"delta","text":" grows [t=0:05]."})",
                                      R"({"kind":"done","total_tokens":26})"}));
  auto msgs = ok("get_chat_thread_messages", {{"threadId", "t1"}});
  ASSERT_EQ(msgs.size(), 2U);
  EXPECT_EQ(msgs[0]["content"], "  What about money?  ");
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[1]["content"], "The budget grows [t=0:05].");

  const auto requests = p->requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& m = requests[0];
  ASSERT_EQ(m.size(), 4U);
  EXPECT_EQ(m[0].role, LlmRole::System);
  EXPECT_TRUE(m[0].content.starts_with("You are an assistant that answers questions about a transcript or document. "
                                       "Always ground"));
  EXPECT_TRUE(m[0].content.ends_with("no \"As an AI\u2026\", no restating the question."));
  EXPECT_EQ(m[1].content,
            "Source title: \"Budget review\" \u2014 treat names or topics in the title itself as part of the context.\n\n"
            "Here is the transcript. Each line is prefixed with its timecode:\n\n"
            "[t=0:05] Ann: We need more money.\n[t=1:05] SPEAKER_03: Agreed.\n");
  EXPECT_EQ(m[2], (talvora_test::llm::LlmMessage{LlmRole::Assistant, "Got it \u2014 ready for your questions."}));
  EXPECT_EQ(m[3], (talvora_test::llm::LlmMessage{LlmRole::User, "What about money?"}));
  const auto options = p->last_options();
  EXPECT_EQ(options.seed, 7U);
  EXPECT_EQ(options.max_tokens, 1500U);
  EXPECT_FLOAT_EQ(options.temperature, 0.6F);

  // The new thread gets its generated title; the next turn asks for none.
  for (int i = 0; i < 200 && ok("get_chat_thread", {{"threadId", "t1"}})["title"] != "Money talk"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ok("get_chat_thread", {{"threadId", "t1"}})["title"], "Money talk");

  // The next turn carries the stored question and answer as history.
  ok("chat_with_transcript_streaming", request("t1", "And then?", "s-2"));
  stream_events("s-2", 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p->completions().size(), 1U);
  const auto second = p->requests().at(1);
  ASSERT_EQ(second.size(), 6U);
  EXPECT_EQ(second[3], (talvora_test::llm::LlmMessage{LlmRole::User, "What about money?"}));
  EXPECT_EQ(second[4], (talvora_test::llm::LlmMessage{LlmRole::Assistant, "The budget grows [t=0:05]."}));
}

TEST_F(TranscriptChat, ProviderFailuresBecomeOneErrorEventAndKeepPartialText) {
  job("j1", "J");
  segment("j1", 0, 0, "S", "text");
  provider({"Half an ", "answer"}, LlmError::network("connection reset"));
  ok("chat_with_transcript_streaming", request("t1", "Q", "half"));
  const auto events = stream_events("half", 2);
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[2], R"({"kind":"error","message":"network error: connection reset"})");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages WHERE role = 'assistant' AND content = 'Half an answer'"),
            1);

  provider({}, LlmError::network("down"));
  ok("chat_with_transcript_streaming", request("t2", "Q", "none"));
  EXPECT_EQ(stream_events("none", 3).size(), 1U);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages WHERE thread_id = 't2'"), 1);  // the question only
}

TEST_F(TranscriptChat, ModeFollowsTheSizeEstimate) {
  // One line with label "S": estimate = text + 1 + 12.
  const struct {
    std::size_t text;
    const char* mode;
  } cases[] = {{40'000 - 13, "full"}, {40'001 - 13, "truncated"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "j" + std::to_string(++n);
    job(id, "J");
    segment(id, 0, 0, "S", std::string(c.text, 'x'));
    provider({"ok"});
    Json r = request("t" + id, "Q", "m" + id);
    r["request"]["job_id"] = id;
    EXPECT_EQ(ok("chat_with_transcript_streaming", r)["mode"], c.mode);
    stream_events("m" + id, 2 * n);
  }
}

// Refusals happen before anything is stored.
TEST_F(TranscriptChat, RefusedTurnsStoreNothing) {
  job("j1", "J");
  segment("j1", 0, 0, "S", "text");
  provider({"never"});
  EXPECT_EQ(error("chat_with_transcript_streaming", request("t1", "Q", "has space")),
            "invalid stream_id \"has space\": only letters, digits, '-', '/', ':' and '_' are allowed");
  provider({"never"}, std::nullopt, /*offline=*/false);
  EXPECT_EQ(error("chat_with_transcript_streaming", request("t1", "Q")),
            "sending transcripts to openai_compatible needs your consent: allow it in the analysis settings");
  job("blank", "J");
  segment("blank", 0, 0, "S", "  ");
  Json r = request("t1", "Q");
  r["request"]["job_id"] = "blank";
  EXPECT_EQ(error("chat_with_transcript_streaming", r), "nothing to chat about: this job has no transcript text");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_threads"), 0);
  EXPECT_TRUE(chat::validate_stream_id("3f0c-\u00e9t\u00e9/x:y_z"));
}

}  // namespace

namespace {

class PlainChat : public TranscriptChat {};

// The history sent with a turn is sized from the model's context: whatever fits beside the
// transcript, the question and the answer, so a long thread never overflows a small (or, under low
// memory, shortened) local context. An unknown context keeps the fixed window.
TEST_F(PlainChat, HistoryFitsTheModelsContext) {
  talvora_test::EnvGuard env;
  env.unset("TALVORA_LLM_CHARS_PER_TOKEN");
  job("j1", "Long talk");
  for (int i = 0; i < 8; ++i) segment("j1", i, i * 10.0, "S", std::string(1'000, 'a' + i));
  Json history = Json::array();
  for (int i = 0; i < 8; ++i) {
    history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(6'000, 'k' + i)}});
  }
  const Json r = {{"request", {{"job_id", "j1"}, {"query", "And then?"}, {"history", history}}}};
  const struct {
    std::uint32_t context;
    std::size_t history_messages;  // the newest ones
  } cases[] = {
      {0, 6},       // unknown: the fixed 40,000-byte window
      {32'768, 6},  // room for more than the fixed window: still the fixed window
      {8'192, 1},   // (8192 - 1024 - 1500) * 3 = 17,004 bytes in all, about 9,000 of them taken
      {4'096, 0},   // the smallest shortened context: no room beside the transcript
  };
  for (const auto& c : cases) {
    auto p = provider({"Fine."});
    p->context = c.context;
    ASSERT_TRUE(call("chat_with_transcript", r)) << c.context;
    const auto m = p->completions().at(0);
    ASSERT_EQ(m.size(), 4 + c.history_messages) << c.context;
    if (c.history_messages > 0) {
      EXPECT_EQ(m[m.size() - 2].content, history.back()["content"]) << c.context;
    }
    // With history in, the whole prompt fits (the transcript alone may not: it has its own cap).
    if (c.context == 0 || c.history_messages == 0) continue;
    std::uint64_t bytes = 0;
    for (const auto& msg : m) bytes += msg.content.size();
    EXPECT_LE(bytes, talvora_offline_lib::llm::llm_char_budget(c.context, chat::chat_options().max_tokens))
        << c.context;
  }
}

// A one-reply chat whose provider does not answer ends at the window's cancel, under the job's id.
TEST_F(PlainChat, AnAnswerThatDoesNotComeEndsAtItsCancel) {
  job("j1", "");
  segment("j1", 0, 5, "S", "hello");
  auto waiting = std::make_shared<talvora_test::WaitingProvider>();
  app_->state().llm_dispatch->replace(waiting);
  const Json r = {{"request", {{"job_id", "j1"}, {"query", "Why?"}, {"history", Json::array()}}}};
  std::string answer;
  std::thread chat([&] { answer = error("chat_with_transcript", r); });
  ASSERT_TRUE(talvora_test::eventually([&] { return waiting->waiting() == 1; }));
  EXPECT_EQ(ok("cancel_llm_call", {{"request", {{"kind", "chat"}, {"id", "j1"}}}}), Json(nullptr));
  chat.join();
  EXPECT_EQ(answer, "cancelled");
  EXPECT_EQ(waiting->cancelled(), 1);
}

// The one-reply chat: the request's history in place of a thread, a trimmed answer, nothing stored.
TEST_F(PlainChat, AnswersWithRequestHistoryAndStoresNothing) {
  job("j1", "");
  segment("j1", 0, 5, "S", "hello");
  auto p = provider({"\n\n  The answer.  "});
  Json r = {{"request",
             {{"job_id", "j1"},
              {"query", " Why? "},
              {"history", Json::array({{{"role", "system"}, {"content", " earlier "}}, Json::array({"assistant", "yes"})})}}}};
  Json out = ok("chat_with_transcript", r);
  EXPECT_EQ(out["answer"], "The answer.");
  EXPECT_EQ(out["mode"], "full");
  EXPECT_TRUE(out["elapsed_ms"].is_number_unsigned());
  EXPECT_EQ(std::vector<std::string>({"answer", "elapsed_ms", "mode"}),
            (std::vector<std::string>{out.begin().key(), std::next(out.begin()).key(), std::next(out.begin(), 2).key()}));
  const auto m = p->completions().at(0);
  ASSERT_EQ(m.size(), 6U);
  EXPECT_TRUE(m[1].content.starts_with("Here is the transcript."));  // a blank job name gives no title line
  EXPECT_EQ(m[3], (talvora_test::llm::LlmMessage{LlmRole::User, "earlier"}));
  EXPECT_EQ(m[4], (talvora_test::llm::LlmMessage{LlmRole::Assistant, "yes"}));
  EXPECT_EQ(m[5], (talvora_test::llm::LlmMessage{LlmRole::User, "Why?"}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_threads"), 0);

  provider({}, LlmError::disabled());
  EXPECT_EQ(error("chat_with_transcript", r), "LLM features are disabled in settings");
  r["request"]["job_id"] = "missing";
  EXPECT_EQ(error("chat_with_transcript", r), "nothing to chat about: this job has no transcript text");
  r["request"].erase("query");
  EXPECT_NE(error("chat_with_transcript", r).find("missing field `query`"), std::string::npos);
}

}  // namespace


namespace {

// One turn against the local provider with the generated chat model loaded and a scripted token
// source: characters of two and three bytes arrive split across tokens, yet every delta is whole
// UTF-8, the deltas join to the answer, and the stored answer is exactly their text.
TEST_F(TranscriptChat, StreamsFromTheLocalModel) {
  job("j1", "Local");
  segment("j1", 0, 1, "S", "The meeting moved to Tuesday.");
  const std::vector<std::string> pieces = {"On Tu", "\xC3", "\xA9sday \xE2", "\x80", "\x94 at ", "ten \xF0\x9F", "\x93\x85."};
  namespace llm = talvora_offline_lib::llm;
  llm::LocalLlamaOptions options;
  options.model_path = talvora_test::tiny_llama_chat_model();
  options.chat_template = talvora_offline_lib::settings::ChatTemplate::qwen3;
  options.token_source = [pieces](const llm::LlamaSession&, const llm::GenerateParams&)
      -> talvora_offline_lib::Result<std::unique_ptr<llm::TokenSource>> {
    return std::unique_ptr<llm::TokenSource>(std::make_unique<llm_test::ScriptedSource>(pieces));
  };
  app_->state().llm_dispatch->replace(std::make_shared<llm::LocalLlamaProvider>(std::move(options)));
  EXPECT_EQ(ok("chat_with_transcript_streaming", request("t1", "When is the meeting?", "local-1"))["mode"], "full");
  const auto events = stream_events("local-1", 2);
  ASSERT_GE(events.size(), 2U);
  std::string text;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto e = nlohmann::json::parse(events[i]);
    ASSERT_EQ(e["kind"], "delta") << events[i];
    const std::string delta = e["text"].get<std::string>();
    EXPECT_EQ(delta.find("\xEF\xBF\xBD"), std::string::npos) << "a character was cut: " << events[i];
    text += delta;
  }
  EXPECT_EQ(nlohmann::json::parse(events.back())["kind"], "done") << events.back();
  EXPECT_EQ(text, "On Tu\xC3\xA9sday \xE2\x80\x94 at ten \xF0\x9F\x93\x85.");
  const auto msgs = ok("get_chat_thread_messages", {{"threadId", "t1"}});
  ASSERT_EQ(msgs.size(), 2U);
  EXPECT_EQ(msgs[1]["content"], text);
}

}  // namespace

namespace {

namespace search = talvora_offline_lib::search;
namespace emb = talvora_offline_lib::embeddings;

// With stored vectors, a transcript above 12,000 bytes of context is answered from retrieved
// passages; at 12,000 it goes whole.
class TranscriptRag : public TranscriptChat {
 protected:
  void SetUp() override {
    TranscriptChat::SetUp();
    app_->state().embed->store(embedder_);
  }
  void vector(const std::string& job_id, const std::string& text, const std::vector<float>& v) {
    const std::int64_t id = integer("SELECT id FROM segments WHERE job_id = '" + job_id + "' AND text = '" + text + "'");
    auto n = search::upsert_segment_embeddings(*app_->state().db, {{id, v, search::text_sha256(text)}},
                                               emb::kModelVersion, 0);
    ASSERT_TRUE(n) << n.error();
  }
  std::shared_ptr<talvora_test::ScriptedEmbedder> embedder_ = std::make_shared<talvora_test::ScriptedEmbedder>();
};

// The window's stop of a turn (its stream id) ends the search for the turn's passages: held in the
// middle of the search's statement, the stop is seen at the next look and the command answers that
// the search was stopped, before the model is asked anything.
TEST_F(TranscriptRag, TheWindowsStopEndsThePassagesSearch) {
  job("j1", "Long talk");
  exec(talvora_test::many_searchable_segments_sql("j1"));
  vector("j1", "several searchable segments of text number 7", talvora_test::axis_vector({{3, 1.0F}}));
  auto p = provider({"never"});
  const auto turn = talvora_test::stop_while_held(
      [&] { return error("chat_with_transcript_streaming", request("stop1", "searchable segments", "stop-1")); },
      [&] { EXPECT_EQ(ok("cancel_llm_call", {{"request", {{"kind", "chat"}, {"id", "stop-1"}}}}), Json(nullptr)); });
  ASSERT_TRUE(turn.held) << "the passages' search never looked at its limit";
  EXPECT_TRUE(turn.released_by_condition);
  EXPECT_EQ(turn.later_looks, 0);
  EXPECT_NE(turn.answer.find(search::kSearchStoppedText), std::string::npos) << turn.answer;
  EXPECT_TRUE(p->requests().empty());
}

TEST_F(TranscriptRag, BoundaryBetweenFullAndRetrievedPassages) {
  // Estimate per line: text + label "S" (1) + 12; the passage's line is 26 + 13 = 39 bytes.
  const struct {
    std::size_t filler;
    const char* mode;
  } cases[] = {{12'000 - 13 - 39, "full"}, {12'001 - 13 - 39, "rag"}};
  const auto topic = talvora_test::axis_vector({{3, 1.0F}});
  const auto other = talvora_test::axis_vector({{4, 1.0F}});
  embedder_->set("Where did the budget go?", topic);
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(++n);
    job(id, "Rag");
    const std::string filler(c.filler, static_cast<char>('a' + n));
    segment(id, 0, 0, "S", filler);
    segment(id, 1, 75, "S", "The budget went to travel.");
    vector(id, filler, other);
    vector(id, "The budget went to travel.", topic);
    auto p = provider({"ok"});
    Json r = request("t" + id, "Where did the budget go?", "rag" + id);
    r["request"]["job_id"] = id;
    EXPECT_EQ(ok("chat_with_transcript_streaming", r)["mode"], c.mode) << c.filler;
    stream_events("rag" + id, 2 * n);
    const auto m = p->requests().at(0);
    ASSERT_EQ(m.size(), 4U);
    if (std::string(c.mode) == "rag") {
      EXPECT_TRUE(m[0].content.starts_with("You are an assistant that answers questions about a transcript or "
                                           "document. The excerpt below is a relevance-ranked SUBSET"));
      // The retrieved passages go with the excerpt introduction, in time order, each with its stamp.
      const std::string head =
          "Source title: \"Rag\" \u2014 treat names or topics in the title itself as part of the context.\n\n"
          "Here are the most relevant excerpts from the transcript for the user's question. Each line is "
          "prefixed with its timecode:\n\n";
      EXPECT_TRUE(m[1].content.starts_with(head));
      EXPECT_TRUE(m[1].content.ends_with("[t=1:15] S: The budget went to travel.\n"));
      EXPECT_EQ(m[1].content.find(filler), std::string::npos);  // retrieval left the unrelated passage out
    } else {
      EXPECT_TRUE(m[1].content.starts_with("Source title: \"Rag\"")) << m[1].content.substr(0, 200);
      EXPECT_NE(m[1].content.find("Here is the transcript."), std::string::npos);
      EXPECT_NE(m[1].content.find(filler), std::string::npos);
    }
  }
}

}  // namespace
