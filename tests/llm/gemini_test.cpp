/*
 * Drives the Gemini provider against a loopback server and checks both directions: the JSON and
 * path it sends, and how it turns replies into text, stream events or errors. Each test registers
 * a canned reply for an exact target, makes a call and compares the result or the recorded
 * request. The streaming, plain and connection-test paths are expected to report the same error
 * for the same answer.
 */
#include <gtest/gtest.h>

#include "llm/remote_api.hpp"

namespace talvora_offline_lib::testing {
namespace {

using util::runtime::CancellationToken;

const std::string kGenerate = "/v1beta/models/gemini-2.5-flash:generateContent";
// Routes match the whole target, query included, so a request with one more parameter would get a
// 404 instead of the canned reply.
const std::string kStream = "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse";

ProviderHandle gemini(const FakeApi& server, std::string model = "gemini-2.5-flash") {
  // The base address ends in a slash, while the routes have a single slash before "models": the
  // provider must join the two without doubling it.
  return llm::make_gemini_provider(
      RemoteProviderConfig{server.url("/v1beta/"), std::move(model), std::string(kTestKey), std::chrono::seconds(20)});
}

TEST(Gemini, RequestBody) {
  FakeApi server;
  server.route("POST", kGenerate, json_reply(R"({"candidates":[]})"));
  auto provider = gemini(server);
  llm::GenerationOptions o = options(128);
  // 0.5 has an exact binary form, so the float compares equal to the 0.5 in the expected JSON; a
  // value such as 0.4F would not.
  o.temperature = 0.5F;
  o.seed = 9;
  o.grammar = "root ::= \"x\"";
  o.think_budget = llm::ThinkBudget::suppressed();

  // System messages stand at the start and in the middle, to show that they are collected from any
  // position and do not break the order of the others.
  const std::vector<LlmMessage> with_system = {
      {LlmRole::System, "A"}, {LlmRole::User, "Hi"}, {LlmRole::System, "B"}, {LlmRole::Assistant, "Yo"},
      {LlmRole::User, "Again"}};
  ASSERT_TRUE(provider->complete(with_system, o, CancellationToken::never()).has_value());
  // The whole body is compared, so the seed, grammar and think budget set above are shown to be
  // left out. "A" and "B" are joined by a blank line, and the assistant role is sent as "model".
  EXPECT_EQ(last_body(server), nlohmann::json::parse(R"({
    "contents": [{"role":"user","parts":[{"text":"Hi"}]},{"role":"model","parts":[{"text":"Yo"}]},
                 {"role":"user","parts":[{"text":"Again"}]}],
    "generationConfig": {"temperature": 0.5, "maxOutputTokens": 128},
    "systemInstruction": {"parts":[{"text":"A\n\nB"}]}})"));

  // No system text, or only an empty one: no systemInstruction at all.
  for (const auto& messages : {hello(), std::vector<LlmMessage>{{LlmRole::System, ""}, {LlmRole::User, "Hi"}}}) {
    ASSERT_TRUE(provider->complete(messages, o, CancellationToken::never()).has_value());
    EXPECT_FALSE(last_body(server).contains("systemInstruction"));
  }
}

TEST(Gemini, ModelNameIsOnePathSegment) {
  FakeApi server;
  // A name with "/", "?" and "#" must not reach another endpoint or carry a query.
  const std::string target = "/v1beta/models/tuned%2F..%2Fx%3Fkey%3D1%23f:generateContent";
  server.route("POST", target, json_reply(R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"));
  auto text = gemini(server, "tuned/../x?key=1#f")->complete(hello(), options(), CancellationToken::never());
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // The recorded target still has its escapes: "/" went out as %2F, "?" as %3F, "=" as %3D and "#"
  // as %23, while the dots are unchanged.
  EXPECT_EQ(server.requests().back().target, target);
}

// A bad key is answered with status 400, not 401, so the provider has to look into the body to
// tell it from other bad requests. The second case shows that the message alone is enough; the
// third stays a Backend error, with "HTTP " in front.
TEST(Gemini, InvalidKeyAnswers) {
  FakeApi server;
  struct Case {
    const char* body;
    LlmError::Kind kind;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT",)"
       R"("details":[{"reason":"API_KEY_INVALID"}]}})",
       LlmError::Kind::Auth, "400 Bad Request: "},
      {R"({"error":{"message":"API key not valid."}})", LlmError::Kind::Auth, "400 Bad Request: "},
      {R"({"error":{"message":"bad request"}})", LlmError::Kind::Backend, "HTTP 400 Bad Request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.route("POST", kGenerate, json_reply(c.body, 400));
    server.route("POST", kStream, json_reply(c.body, 400));
    // The connection test reads the model list with GET, so it needs its own route for the same
    // answer.
    server.route("GET", "/v1beta/models", json_reply(c.body, 400));
    auto provider = gemini(server);
    auto text = provider->complete(hello(), options(), CancellationToken::never());
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), c.kind);
    EXPECT_TRUE(text.error().message().starts_with(c.prefix)) << text.error().message();
    auto run = run_stream(*provider);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), text.error());
    auto report = provider->test_connection();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), text.error());
  }
}

// A block reason counts as a refusal only when there is no text; "partial" with SAFETY is returned
// as the answer. Running out of tokens without text is an empty answer, not an error, and a null
// reason is treated as absent.
TEST(Gemini, RefusalsAndAnswerText) {
  FakeApi server;
  auto provider = gemini(server);
  struct Case {
    const char* name;
    const char* body;
    std::string expected;  // the answer, or the refusal text
    bool refused;
  };
  const std::vector<Case> cases = {
      {"prompt blocked", R"({"promptFeedback":{"blockReason":"SAFETY"}})", "prompt blocked: SAFETY", true},
      {"candidate blocked", R"({"candidates":[{"finishReason":"SAFETY","content":{"parts":[{"text":""}]}}]})",
       "response blocked: SAFETY", true},
      {"blocked candidate with text is accepted",
       R"({"candidates":[{"finishReason":"SAFETY","content":{"parts":[{"text":"partial"}]}}]})", "partial", false},
      {"max tokens without text", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", "", false},
      {"null optionals", R"({"promptFeedback":{"blockReason":null},"candidates":[{"finishReason":null}]})", "", false},
      {"two candidates", R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}},)"
                         R"({"content":{"parts":[{"text":"c"}]},"finishReason":"STOP"}]})",
       "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same target again replaces the last case's reply, so one server and one
    // provider serve the whole table.
    server.route("POST", kGenerate, json_reply(c.body));
    auto text = provider->complete(hello(), options(), CancellationToken::never());
    if (c.refused) {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), LlmError::backend(c.expected));
    } else {
      ASSERT_TRUE(text.has_value()) << text.error().display();
      EXPECT_EQ(*text, c.expected);
    }
  }
  // A body that is not JSON must come back as an error that names the parse step, even with status
  // 200.
  server.route("POST", kGenerate, json_reply("<html>"));
  auto text = provider->complete(hello(), options(), CancellationToken::never());
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().message().starts_with("parse gemini response: "));
}

TEST(Gemini, StreamRefusalSendsTheErrorFirstAndStopsReading) {
  FakeApi server;
  const std::string part = R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})";
  for (const std::string& refusal :
       {std::string(R"({"promptFeedback":{"blockReason":"SAFETY"}})"),
        std::string(R"({"candidates":[{"finishReason":"RECITATION"}]})")}) {
    // The refusal sits between two equal text parts handed over as one piece, so the second "a" is
    // there to be read, and only the provider's own stop keeps it out of the events.
    server.route("POST", kStream, sse_reply({sse({part, refusal, part})}));
    auto run = run_stream(*gemini(server));
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().kind(), LlmError::Kind::Backend);
    EXPECT_TRUE(run.result.error().message().ends_with("blocked: SAFETY") ||
                run.result.error().message() == "response blocked: RECITATION");
    // One delta and then the error, whose text is the same as the one in the returned result.
    EXPECT_EQ(run.events, (std::vector<ChatStreamEvent>{ChatStreamEvent::delta("a"),
                                                        ChatStreamEvent::error(run.result.error().display())}));
  }
}

}  // namespace
}  // namespace talvora_offline_lib::testing
