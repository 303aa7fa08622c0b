// The provider of the Anthropic Messages interface: the key in x-api-key, a pinned interface
// version, system messages gathered into `system`, text blocks and text deltas as the answer.
#include <fmt/format.h>

#include "llm/providers/factories.hpp"
#include "llm/providers/http_sse.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::llm {
namespace {

using providers::HttpCall;
using providers::SseStep;
using util::json::Value;
using util::runtime::CancellationToken;

constexpr std::string_view kLogTarget = "talvora_offline_lib::llm::providers::anthropic";
constexpr std::size_t kLoggedPayloadBytes = 200;
// Goes out in the anthropic-version header with both kinds of request. The body builder and the
// two decoders below follow the shapes of this interface version, so a new value calls for a check
// of all three.
constexpr std::string_view kApiVersion = "2023-06-01";

// Makes two passes over the messages, because the interface takes no system role inside
// `messages`. System "A", user "Q", system "B" become `system` "A\n\nB" and a single message "Q".
std::string build_anthropic_body(const std::string& model, const std::vector<LlmMessage>& messages,
                                 const GenerationOptions& options, bool stream) {
  std::string system;
  for (const auto& m : messages) {
    if (m.role != LlmRole::System) continue;
    if (!system.empty()) system += "\n\n";
    system += m.content;
  }
  util::json::Writer w(util::json::Writer::Style::compact);
  w.begin_object();
  w.field_str("model", model);
  w.key("max_tokens").unsigned_integer(options.max_tokens);
  w.key("messages").begin_array();
  for (const auto& m : messages) {
    if (m.role == LlmRole::System) continue;
    // Whatever is not Assistant goes out as "user"; system messages have already been skipped.
    w.begin_object().field_str("role", m.role == LlmRole::Assistant ? "assistant" : "user");
    w.field_str("content", m.content).end_object();
  }
  w.end_array();
  // Left out when no system message carries text.
  if (!system.empty()) w.field_str("system", system);
  w.field_f32("temperature", options.temperature);
  w.field_bool("stream", stream);
  w.end_object();
  return w.take();
}

// The view points into `v` and must not outlive it. `record` serves only the error texts.
Result<std::string_view> type_tag(const Value& v, std::string_view record) {
  if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, record));
  const Value* type = v.find("type");
  if (!type) return std::unexpected(fmt::format("missing field `type` in {}", record));
  if (!type->is_string()) return std::unexpected(fmt::format("type: {}", util::json::invalid_type(*type, "a string")));
  return std::string_view(type->as_string());
}

// Unlike type_tag this gives a copy, so the text may outlive the parsed value. A null member
// counts as present with the wrong type and fails.
Result<std::string> required_text(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  if (!m) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!m->is_string()) return std::unexpected(fmt::format("{}: {}", key, util::json::invalid_type(*m, "a string")));
  return m->as_string();
}

// The texts of all text blocks of `content`, in order; other blocks are skipped.
Result<std::string> decode_messages_response(const Value& v) {
  if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, "struct MessagesResponse"));
  const Value* content = v.find("content");
  // A response without content is an empty answer, not an error.
  if (!content || content->is_null()) return std::string();
  if (!content->is_array()) return std::unexpected(fmt::format("content: {}", util::json::invalid_type(*content, "a sequence")));
  std::string out;
  for (const Value& block : content->items()) {
    // A block without a readable type fails the whole answer, even if it would have been skipped.
    const std::string_view type = TRY(type_tag(block, "enum ContentBlock"));
    // Text blocks "Hel" and "lo" with another block between them give "Hello"; nothing is put
    // between the pieces.
    if (type == "text") out += TRY(required_text(block, "text"));
  }
  return out;
}

// One stream event: a text piece, the end, an error the server reports, or nothing to act on.
struct StreamEvent {
  enum class Kind { TextDelta, MessageStop, Error, Other };
  // The default lets a plain StreamEvent{} mean that there is nothing to act on.
  Kind kind = Kind::Other;
  std::string text;  // TextDelta: the piece; Error: the server's description
};

// Looks only at the members that the event's type calls for. An error result means a malformed
// record; an error sent by the server is a good result of kind Error.
Result<StreamEvent> decode_stream_event(const Value& v) {
  const std::string_view type = TRY(type_tag(v, "enum StreamEvent"));
  if (type == "message_stop") return StreamEvent{StreamEvent::Kind::MessageStop, {}};
  if (type == "error") {
    // Stays as the description when the error object is missing or has neither a type nor a
    // message.
    std::string text = "the server reported an error";
    if (const Value* e = v.find("error"); e && e->is_object()) {
      const Value* kind = e->find("type");
      const Value* message = e->find("message");
      const std::string k = kind && kind->is_string() ? kind->as_string() : std::string();
      const std::string m = message && message->is_string() ? message->as_string() : std::string();
      // Type "overloaded_error" with message "Overloaded" gives "overloaded_error: Overloaded"; if
      // one of them is missing, the other stands alone.
      if (!k.empty() || !m.empty()) text = k.empty() ? m : m.empty() ? k : fmt::format("{}: {}", k, m);
    }
    return StreamEvent{StreamEvent::Kind::Error, std::move(text)};
  }
  // Types not handled here, such as ping, are no error, so a new event type does not break a
  // running stream.
  if (type != "content_block_delta") return StreamEvent{};
  const Value* delta = v.find("delta");
  if (!delta) return std::unexpected(std::string("missing field `delta`"));
  const std::string_view delta_type = TRY(type_tag(*delta, "enum BlockDelta"));
  // Only text is passed on; deltas of other kinds are dropped without a log line.
  if (delta_type != "text_delta") return StreamEvent{};
  return StreamEvent{StreamEvent::Kind::TextDelta, TRY(required_text(*delta, "text"))};
}

// The members are set once and are const, so a call leaves nothing behind for the next one.
// Requests differ only in the HttpCall built for them and in how RemoteHttp runs it.
class AnthropicProvider final : public LlmProvider {
 public:
  // A missing key becomes an empty string; the header is still added, with an empty value.
  explicit AnthropicProvider(RemoteProviderConfig config)
      : base_url_(std::move(config.base_url)),
        model_(std::move(config.model)),
        api_key_(config.api_key.value_or("")),
        http_(config.total_timeout) {}

  std::string_view id() const override { return "anthropic"; }
  ProviderCapabilities capabilities() const override { return {0, true, false}; }

  LlmResult<std::string> complete(std::vector<LlmMessage> messages, GenerationOptions options,
                                  const CancellationToken& cancel) override {
    auto whole = http_.fetch(messages_call(messages, options, false), cancel);
    if (!whole) return std::unexpected(whole.error());
    // Checked before parsing, since an error body does not have the shape of a messages response.
    if (whole->status < 200 || whole->status > 299) {
      return std::unexpected(providers::map_http_status_error(whole->status, whole->body, api_key_));
    }
    auto parsed = util::json::parse(whole->body);
    // A parse error and a decode error take the same way out, as invalid_response with the reason
    // in the text.
    Result<std::string> text =
        parsed ? decode_messages_response(*parsed) : Result<std::string>(std::unexpected(parsed.error()));
    if (!text) return std::unexpected(LlmError::invalid_response(fmt::format("parse messages response: {}", text.error())));
    return std::move(*text);
  }

  LlmResult<void> stream(std::vector<LlmMessage> messages, GenerationOptions options, TokenSender sender,
                         const CancellationToken& cancel) override {
    // Runs inside http_.stream for each data line, so capturing by reference is enough. The step
    // it returns decides whether the transfer goes on.
    const auto on_payload = [&](std::string_view payload) -> SseStep {
      auto parsed = util::json::parse(payload);
      Result<StreamEvent> event =
          parsed ? decode_stream_event(*parsed) : Result<StreamEvent>(std::unexpected(parsed.error()));
      // One unreadable record costs only its own text; the stream continues with the next.
      if (!event) {
        TLOG_WARN(kLogTarget, "skipping malformed Anthropic SSE record", {"error", event.error()},
                  {"data", providers::error_excerpt(payload.substr(0, kLoggedPayloadBytes), api_key_)});
        return SseStep::next();
      }
      switch (event->kind) {
        case StreamEvent::Kind::TextDelta: return SseStep::next(std::move(event->text));
        // Ends the transfer at once instead of waiting for the server to close the connection.
        case StreamEvent::Kind::MessageStop: return SseStep::finish();
        // An overloaded or failing server says so in the middle of the body: the answer is cut off.
        case StreamEvent::Kind::Error:
          return SseStep::fail(LlmError::backend(
              fmt::format("server error: {}", providers::error_excerpt(event->text, api_key_))));
        case StreamEvent::Kind::Other: break;
      }
      return SseStep::next();
    };
    const auto map_status = [&](long status, std::string_view body) {
      return providers::map_http_status_error(status, body, api_key_);
    };
    // The temporary HttpCall lives until stream returns, which matters because libcurl reads the
    // body in place.
    return http_.stream(messages_call(messages, options, true), sender, cancel, map_status, on_payload);
  }

  LlmResult<ProviderTestReport> test_connection() override {
    return test_connection_until(util::runtime::CancellationToken::never());
  }

  // Asks for the model list, which exercises address and key without generating text. model_ is
  // only copied into the report, so a wrong model name does not fail the test.
  LlmResult<ProviderTestReport> test_connection_until(const util::runtime::CancellationToken& cancel) override {
    HttpCall call = HttpCall::get(providers::endpoint(base_url_, "/models"), api_key_);
    add_headers(call);
    return providers::run_connection_test(http_, call, id(), model_, [&](long status, std::string_view body) {
      return providers::map_http_status_error(status, body, api_key_);
    }, cancel);
  }

 private:
  // Whole and streamed answers use the same endpoint; only the `stream` flag in the body tells
  // them apart.
  HttpCall messages_call(const std::vector<LlmMessage>& messages, const GenerationOptions& options,
                         bool stream) const {
    HttpCall call = HttpCall::post_json(providers::endpoint(base_url_, "/messages"),
                                        build_anthropic_body(model_, messages, options, stream), api_key_);
    add_headers(call);
    return call;
  }

  // Shared by the messages call and the connection test, so a passing test speaks for the same
  // headers that real calls send.
  void add_headers(HttpCall& call) const {
    call.headers.emplace_back("x-api-key", api_key_);
    call.headers.emplace_back("anthropic-version", std::string(kApiVersion));
  }

  const std::string base_url_;
  const std::string model_;
  const std::string api_key_;
  const providers::RemoteHttp http_;
};

}  // namespace

// The default replaces only an empty address; one that was injected is kept as it is.
ProviderHandle make_anthropic_provider(RemoteProviderConfig config) {
  if (config.base_url.empty()) config.base_url = anthropic_default_base_url();
  return std::make_shared<AnthropicProvider>(std::move(config));
}

// The version segment belongs to the base, so the paths added to it start at "/messages" or
// "/models".
std::string anthropic_default_base_url() { return "https://api.anthropic.com/v1"; }

}  // namespace talvora_offline_lib::llm
