#include <gtest/gtest.h>

#include <cmath>

#include "llm/remote_api.hpp"

namespace talvora_offline_lib::testing {
namespace {

using util::runtime::CancellationToken;

ProviderHandle anthropic(const FakeApi& server, std::optional<std::string> key = std::string(kTestKey)) {
  return llm::make_anthropic_provider(
      RemoteProviderConfig{server.url("/v1"), "claude-haiku-4-5", std::move(key), std::chrono::seconds(20)});
}

TEST(Anthropic, RequestBodyAndHeaders) {
  FakeApi server;
  server.route("POST", "/v1/messages", json_reply("{}"));
  auto provider = anthropic(server);
  llm::GenerationOptions o = options(0);
  o.temperature = std::nanf("");
  o.seed = 3;
  o.think_budget = llm::ThinkBudget::natural(50);
  const std::vector<LlmMessage> messages = {{LlmRole::System, "A"}, {LlmRole::User, "B"}, {LlmRole::System, "C"}};
  auto text = provider->complete(messages, o, CancellationToken::never());
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, "");  // the body {} has no content
  EXPECT_EQ(last_body(server), nlohmann::json::parse(R"({
    "model": "claude-haiku-4-5", "max_tokens": 0, "messages": [{"role":"user","content":"B"}],
    "system": "A\n\nC", "temperature": null, "stream": false})"));
  const auto seen = server.requests().back();
  EXPECT_EQ(seen.headers.at("x-api-key"), kTestKey);
  EXPECT_EQ(seen.headers.at("anthropic-version"), "2023-06-01");

  for (const auto& without : {hello(), std::vector<LlmMessage>{{LlmRole::System, ""}, {LlmRole::User, "Hi"}}}) {
    ASSERT_TRUE(provider->complete(without, options(), CancellationToken::never()).has_value());
    EXPECT_FALSE(last_body(server).contains("system"));
  }
}

TEST(Anthropic, CompleteAnswerShapes) {
  FakeApi server;
  auto provider = anthropic(server);
  struct Case {
    const char* body;
    std::optional<std::string> text;  // none: InvalidResponse
  };
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"Hel"},{"type":"tool_use","id":"t"},{"type":"text","text":"lo"}]})", "Hello"},
      {R"({"content":[]})", ""},
      {"not json", std::nullopt},
      {R"({"content":[{"text":"no type"}]})", std::nullopt},
      {R"({"content":[{"type":"text"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.route("POST", "/v1/messages", json_reply(c.body));
    auto text = provider->complete(hello(), options(), CancellationToken::never());
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << text.error().display();
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind(), LlmError::Kind::InvalidResponse);
      EXPECT_TRUE(text.error().message().starts_with("parse messages response: ")) << text.error().message();
    }
  }
}

TEST(Anthropic, StreamEvents) {
  FakeApi server;
  // Events of other types, deltas of other types, an empty text delta and malformed records send
  // nothing; message_stop ends the stream before the trailing delta.
  const std::string body =
      "event: message_start\n" + sse({R"({"type":"message_start","message":{"id":"m"}})"}) +
      sse({R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"H\u00e9"}})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
           R"({"index":0,"delta":{"type":"text_delta","text":"untyped"}})",
           R"({"type":"content_block_delta","index":0})",
           "[DONE]",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"llo"}})",
           R"({"type":"content_block_stop","index":0})", R"({"type":"message_delta","delta":{}})",
           R"({"type":"message_stop"})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})"});
  server.route("POST", "/v1/messages", sse_reply({body}));
  auto run = run_stream(*anthropic(server));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  EXPECT_EQ(run.events, (std::vector<ChatStreamEvent>{ChatStreamEvent::delta("H\xC3\xA9"),
                                                      ChatStreamEvent::delta("llo"), ChatStreamEvent::done(6)}));
  EXPECT_EQ(last_body(server).at("stream"), true);
}

TEST(RemoteDefaults, PublicBaseUrlsAreHttps) {
  EXPECT_TRUE(llm::anthropic_default_base_url().starts_with("https://"));
  EXPECT_TRUE(llm::anthropic_default_base_url().ends_with("/v1"));
  EXPECT_TRUE(llm::gemini_default_base_url().starts_with("https://"));
  EXPECT_TRUE(llm::gemini_default_base_url().ends_with("/v1beta"));
}

}  // namespace
}  // namespace talvora_offline_lib::testing
