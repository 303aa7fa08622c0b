#pragma once
// The three remote interfaces as the tests speak them: where each one's requests go, how its
// answers and stream records look, and helpers that run a provider against a FakeApi.
#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "llm/fake_api.hpp"
#include "llm/provider.hpp"
#include "llm/providers/factories.hpp"

namespace talvora_offline_lib::llm {
// Readable failure messages.
inline void PrintTo(const ChatStreamEvent& e, std::ostream* os) {
  static constexpr const char* kKinds[] = {"delta", "done", "error"};
  *os << kKinds[static_cast<int>(e.kind)] << "(" << (e.kind == ChatStreamEvent::Kind::Done ? std::to_string(e.total_tokens) : e.text)
      << ")";
}
inline void PrintTo(const LlmError& e, std::ostream* os) { *os << e.display(); }
}  // namespace talvora_offline_lib::llm

namespace talvora_offline_lib::testing {

using llm::ChatStreamEvent;
using llm::LlmError;
using llm::LlmMessage;
using llm::LlmRole;
using llm::ProviderHandle;
using llm::RemoteProviderConfig;

inline constexpr const char* kTestKey = "sk-test-7f3a9c2e5b1d";

struct RemoteApi {
  std::string name;
  std::string base_path;  // appended to the fake server's address to make the base URL
  std::function<ProviderHandle(RemoteProviderConfig)> make;
  std::string model;
  std::string complete_target;
  std::string stream_target;
  std::string models_target;
  std::function<std::string(std::string_view text)> complete_answer;  // a 200 body answering `text`
  std::function<std::string(std::string_view text)> delta_record;     // one stream payload carrying `text`
  std::string end_record;     // the payload that ends a stream; empty: the body just ends
  std::string other_record;   // a payload that carries no text
  std::string error_record;   // how the server reports a failure in the middle of a stream
  std::string key_header;     // lower case
  std::string key_value;      // the header's value for kTestKey
};

// Test names and failure messages show the interface's name, not the record's bytes.
inline void PrintTo(const RemoteApi& api, std::ostream* os) { *os << api.name; }

inline std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

inline std::vector<RemoteApi> remote_apis() {
  return {
      RemoteApi{
          "openai_compatible", "/v1", llm::make_openai_compatible_provider, "gpt-4o",
          "/v1/chat/completions", "/v1/chat/completions", "/v1/models",
          [](std::string_view t) {
            return R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":)" + json_text(t) + "}}]}";
          },
          [](std::string_view t) { return R"({"choices":[{"index":0,"delta":{"content":)" + json_text(t) + "}}]}"; },
          "[DONE]", R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
          R"({"error":{"message":"upstream overloaded","type":"server_error"}})", "authorization",
          std::string("Bearer ") + kTestKey},
      RemoteApi{
          "gemini", "/v1beta", llm::make_gemini_provider, "gemini-2.5-flash",
          "/v1beta/models/gemini-2.5-flash:generateContent",
          "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse", "/v1beta/models",
          [](std::string_view t) {
            return R"({"candidates":[{"content":{"role":"model","parts":[{"text":)" + json_text(t) +
                   R"(}]},"finishReason":"STOP"}]})";
          },
          [](std::string_view t) {
            return R"({"candidates":[{"content":{"role":"model","parts":[{"text":)" + json_text(t) + "}]}}]}";
          },
          "", R"({"usageMetadata":{"promptTokenCount":3}})",
          R"({"error":{"code":503,"message":"upstream overloaded","status":"UNAVAILABLE"}})", "x-goog-api-key",
          kTestKey},
      RemoteApi{
          "anthropic", "/v1", llm::make_anthropic_provider, "claude-haiku-4-5", "/v1/messages",
          "/v1/messages", "/v1/models",
          [](std::string_view t) {
            return R"({"id":"m","type":"message","content":[{"type":"text","text":)" + json_text(t) + "}]}";
          },
          [](std::string_view t) {
            return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + json_text(t) +
                   "}}";
          },
          R"({"type":"message_stop"})", R"({"type":"ping"})",
          R"({"type":"error","error":{"type":"overloaded_error","message":"upstream overloaded"}})", "x-api-key",
          kTestKey},
  };
}

inline RemoteProviderConfig config_for(const RemoteApi& api, const FakeApi& server,
                                       std::optional<std::string> key = std::string(kTestKey)) {
  return RemoteProviderConfig{server.url(api.base_path), api.model, std::move(key), std::chrono::seconds(20)};
}

// One server-sent event per payload, lines ended by `eol`.
inline std::string sse(const std::vector<std::string>& payloads, std::string_view eol = "\n") {
  std::string out;
  for (const auto& p : payloads) {
    out += "data: " + p;
    out += eol;
    out += eol;
  }
  return out;
}

inline FakeReply sse_reply(std::vector<std::string> pieces, int status = 200) {
  FakeReply r;
  r.status = status;
  r.content_type = "text/event-stream";
  r.pieces = std::move(pieces);
  return r;
}

inline FakeReply json_reply(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.pieces = {std::move(body)};
  return r;
}

inline std::vector<LlmMessage> hello() { return {{LlmRole::User, "Hi"}}; }

inline llm::GenerationOptions options(std::uint64_t max_tokens = 64) {
  llm::GenerationOptions o;
  o.max_tokens = max_tokens;
  return o;
}

struct StreamRun {
  llm::LlmResult<void> result;
  std::vector<ChatStreamEvent> events;
};

// Runs `stream` on this thread and collects every item it sent (fewer than the channel holds).
inline StreamRun run_stream(llm::LlmProvider& provider, std::vector<LlmMessage> messages = hello(),
                            llm::GenerationOptions opts = options()) {
  auto [tx, rx] = llm::token_stream();
  StreamRun run{provider.stream(std::move(messages), opts, std::move(tx), util::runtime::CancellationToken::never()),
                {}};
  while (auto item = rx.recv()) run.events.push_back(std::move(*item));
  return run;
}

inline nlohmann::json last_body(const FakeApi& server) {
  auto seen = server.requests();
  return seen.empty() ? nlohmann::json() : nlohmann::json::parse(seen.back().body);
}

}  // namespace talvora_offline_lib::testing
