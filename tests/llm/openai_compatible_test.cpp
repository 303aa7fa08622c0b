/*
 * Drives the OpenAI-compatible chat provider against a fake HTTP server and checks both
 * directions: the JSON and headers it sends, and how it turns answers into text, stream events or
 * errors. A test registers a canned reply for the chat route, builds a provider aimed at the
 * server, calls complete or stream, then inspects the recorded request or the result. Registering
 * the same route again replaces its reply, which the tests use to run several cases on one server.
 * Each test owns its server, so recorded requests do not mix between tests.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "llm/remote_api.hpp"
#include "support/env_guard.hpp"

namespace talvora_offline_lib::testing {
namespace {

using util::runtime::CancellationToken;

// A key is sent unless the caller says otherwise: leaving the argument out uses kTestKey, while
// passing an empty optional means no key at all.
RemoteProviderConfig openai_config(const FakeApi& server, std::string base_path, std::string model,
                                   std::optional<std::string> key = std::string(kTestKey)) {
  return RemoteProviderConfig{server.url(base_path), std::move(model), std::move(key), std::chrono::seconds(20)};
}

// A minimal successful answer, for tests that look at the request or only need the call to
// succeed.
const std::string kAnswer = R"({"choices":[{"message":{"content":"ok"}}]})";

TEST(OpenAiCompatible, RequestBody) {
  FakeApi server;
  server.route("POST", "/v1/chat/completions", json_reply(kAnswer));
  // Trailing slashes of the base URL are dropped.
  auto provider = llm::make_openai_compatible_provider(openai_config(server, "/v1//", "gpt-4o"));
  llm::GenerationOptions o = options(256);
  // Widened to double, 0.3F becomes about 0.3000000119, which would not equal the 0.3 expected
  // below, so the value has to be written in its short form.
  o.temperature = 0.3F;
  // The grammar and the think budget are set only to show that they stay out of the request; the
  // comparison of the whole body fails on any extra key.
  o.grammar = "root ::= \"x\"";
  o.think_budget = llm::ThinkBudget::natural(100);
  // The system message is deliberately not first: order and roles must arrive as given, without
  // moving or merging it.
  const std::vector<LlmMessage> messages = {
      {LlmRole::User, "first"}, {LlmRole::System, "be brief"}, {LlmRole::Assistant, "ok"}, {LlmRole::User, "again"}};
  ASSERT_TRUE(provider->complete(messages, o, CancellationToken::never()).has_value());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), nlohmann::json::parse(R"({
    "model": "gpt-4o",
    "messages": [{"role":"user","content":"first"},{"role":"system","content":"be brief"},
                 {"role":"assistant","content":"ok"},{"role":"user","content":"again"}],
    "temperature": 0.3, "stream": false, "max_tokens": 256})"));
  EXPECT_NE(seen[0].body.find("\"temperature\":0.3,"), std::string::npos);  // the float's shortest form

  // The first request had no seed key because none was set; once set, it has to appear.
  o.seed = 42;
  // JSON has no NaN, so the temperature is expected as null while the key itself stays in the
  // body.
  o.temperature = std::nanf("");
  auto [tx, rx] = llm::token_stream();
  // The stream holds nothing but the end marker, since this half checks the request and not the
  // events.
  server.route("POST", "/v1/chat/completions", sse_reply({sse({"[DONE]"})}));
  ASSERT_TRUE(provider->stream(messages, o, std::move(tx), CancellationToken::never()).has_value());
  const auto body = last_body(server);
  EXPECT_EQ(body.at("seed"), 42);
  EXPECT_TRUE(body.at("temperature").is_null());
  EXPECT_EQ(body.at("stream"), true);
}

TEST(OpenAiCompatible, TokenLimitKeyByModel) {
  FakeApi server;
  server.route("POST", "/v1/chat/completions", json_reply(kAnswer));
  // The newer key goes to names with a lowercase "o" followed by a digit. "omni-1", "O3-mini" and
  // a bare "o" each miss one part of that and keep max_tokens.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"o3-mini", "max_completion_tokens"}, {"o1", "max_completion_tokens"}, {"o4-mini", "max_completion_tokens"},
      {"gpt-4o", "max_tokens"},           {"omni-1", "max_tokens"},        {"O3-mini", "max_tokens"},
      {"o", "max_tokens"},
  };
  for (const auto& [model, key] : cases) {
    auto provider = llm::make_openai_compatible_provider(openai_config(server, "/v1", model));
    ASSERT_TRUE(provider->complete(hello(), options(77), CancellationToken::never()).has_value());
    const auto body = last_body(server);
    // A missing key reads as 0 and so fails against 77; the size check after it then rules out
    // both limit keys being sent together.
    EXPECT_EQ(body.value(key, 0), 77) << model;
    EXPECT_EQ(body.size(), 5u) << model << ": " << body.dump();  // model, messages, temperature, stream, limit
  }
}

TEST(OpenAiCompatible, NoKeyNoAuthorizationHeader) {
  FakeApi server;
  server.route("POST", "/v1/chat/completions", json_reply(kAnswer));
  // An empty key counts as no key; otherwise a header with nothing after the scheme could go out.
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto provider = llm::make_openai_compatible_provider(openai_config(server, "/v1", "local", key));
    ASSERT_TRUE(provider->complete(hello(), options(), CancellationToken::never()).has_value());
    // The server is shared by both rounds, so the last request is the one this round made.
    EXPECT_FALSE(server.requests().back().headers.contains("authorization"));
  }
}

TEST(OpenAiCompatible, CompleteAnswerShapes) {
  FakeApi server;
  auto provider = llm::make_openai_compatible_provider(openai_config(server, "/v1", "gpt-4o"));
  struct Case {
    const char* body;
    std::optional<std::string> text;  // none: InvalidResponse
  };
  // Missing or null parts give an empty text and still count as success, while content of the
  // wrong type or a body that is not JSON is an error. With several choices only the first one
  // counts.
  const std::vector<Case> cases = {
      {R"({"choices":[]})", ""},
      {R"({})", ""},
      {R"({"choices":[{"message":{"content":null}}]})", ""},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", ""},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first"},
      {"not json", std::nullopt},
      {R"({"choices":[{"message":{"content":7}}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.route("POST", "/v1/chat/completions", json_reply(c.body));
    auto text = provider->complete(hello(), options(), CancellationToken::never());
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << text.error().display();
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind(), LlmError::Kind::InvalidResponse);
      // Only the prefix is pinned, since the rest of the message carries the detail of the
      // particular failure.
      EXPECT_TRUE(text.error().message().starts_with("parse chat response: ")) << text.error().message();
    }
  }
}

TEST(OpenAiCompatible, StreamChunkShapes) {
  FakeApi server;
  auto provider = llm::make_openai_compatible_provider(openai_config(server, "/v1", "gpt-4o"));
  // A role-only first chunk, a chunk without choices, an empty content, null content, then text; two
  // data lines in one event are two payloads.
  const std::string body = sse({R"({"choices":[{"delta":{"role":"assistant","content":""}}]})", R"({"choices":[]})",
                                R"({"choices":[{"delta":{"content":null}}]})"}) +
                           "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
                           "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n" +
                           sse({"[DONE]"});
  server.route("POST", "/v1/chat/completions", sse_reply({body}));
  auto run = run_stream(*provider);
  ASSERT_TRUE(run.result.has_value());
  // Chunks without text produce no event and are not counted: five payloads arrive before the end
  // marker, but done reports 2, one for each delta.
  EXPECT_EQ(run.events, (std::vector<ChatStreamEvent>{ChatStreamEvent::delta("a"), ChatStreamEvent::delta("b"),
                                                      ChatStreamEvent::done(2)}));
}

TEST(OpenAiCompatible, ThisMachineIsReachedPastAnyProxy) {
  int closed_port = 0;
  {
    // The server lives only for this block, so afterwards its port was recently valid but has no
    // listener. A request sent through it as a proxy fails instead of reaching some other service.
    FakeApi gone;
    closed_port = gone.port();
  }
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port);
  // The proxy variables are set before the provider is built, so they count whether they are read
  // at construction or at the request.
  talvora_test::EnvGuard env("http_proxy", proxy);
  env.set("all_proxy", proxy);
  // An inherited exemption for local addresses would let the test pass even if the provider itself
  // did nothing to skip the proxy.
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  FakeApi server;
  server.route("POST", "/v1/chat/completions", json_reply(kAnswer));
  auto provider = llm::make_openai_compatible_provider(openai_config(server, "/v1", "local"));
  auto text = provider->complete(hello(), options(), CancellationToken::never());
  // Success is only possible over a direct connection, because both proxy settings lead to the
  // closed port.
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, "ok");
}

}  // namespace
}  // namespace talvora_offline_lib::testing
