// The provider of any server that offers the OpenAI chat-completions interface, hosted or on the
// user's own machine, with an optional key sent as a bearer token.
#include <fmt/format.h>

#include "llm/providers/factories.hpp"
#include "llm/providers/http_sse.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::llm {
namespace {

using providers::HttpCall;
using providers::SseStep;
using util::runtime::CancellationToken;

constexpr std::string_view kLogTarget = "talvora_offline_lib::llm::providers::openai_compat";
// The malformed payload goes into the warning only this far: it may hold a piece of a reply.
constexpr std::size_t kLoggedPayloadBytes = 200;

// User has no return of its own: it leaves the switch and shares the final return with any value
// outside the enum.
std::string_view role_name(LlmRole role) {
  switch (role) {
    case LlmRole::System: return "system";
    case LlmRole::Assistant: return "assistant";
    case LlmRole::User: break;
  }
  return "user";
}

// Reasoning models (o1, o3-mini, o4-mini …) take their limit under another name.
bool uses_max_completion_tokens(std::string_view model) {
  // Matches a lowercase o followed directly by a digit: "o3-mini" passes, while "gpt-4o" and a
  // name with a prefix before the o do not. The size test comes first because model[1] is read
  // after it.
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
}

// Serves both modes: the bodies for complete and stream differ only in the stream flag. Messages
// are written in the order given.
std::string build_chat_body(const std::string& model, const std::vector<LlmMessage>& messages,
                            const GenerationOptions& options, bool stream) {
  util::json::Writer w(util::json::Writer::Style::compact);
  w.begin_object();
  w.field_str("model", model);
  w.key("messages").begin_array();
  for (const auto& m : messages) {
    w.begin_object().field_str("role", role_name(m.role)).field_str("content", m.content).end_object();
  }
  w.end_array();
  w.field_f32("temperature", options.temperature);
  w.field_bool("stream", stream);
  w.key(uses_max_completion_tokens(model) ? "max_completion_tokens" : "max_tokens").unsigned_integer(options.max_tokens);
  // An unset seed leaves the key out altogether, so a seed of 0 is still sent as a real value.
  if (options.seed) w.key("seed").unsigned_integer(*options.seed);
  w.end_object();
  return w.take();
}

// The content of the first choice's message (or of its delta in a stream chunk); empty when absent.
Result<std::string> first_choice_text(const util::json::Value& v, std::string_view holder) {
  // Absent and mistyped are kept apart on the way down. A missing or null choices, holder or
  // content gives an empty string, while a wrong type gives an error. In a stream this lets a
  // chunk that carries only a role, or an empty choices list, pass without a warning.
  if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, "a map"));
  const util::json::Value* choices = v.find("choices");
  if (!choices || choices->is_null()) return std::string();
  if (!choices->is_array()) return std::unexpected(util::json::invalid_type(*choices, "a sequence"));
  if (choices->items().empty()) return std::string();
  const util::json::Value& first = choices->items().front();
  if (!first.is_object()) return std::unexpected(util::json::invalid_type(first, "a map"));
  const util::json::Value* message = first.find(holder);
  if (!message || message->is_null()) return std::string();
  if (!message->is_object()) return std::unexpected(util::json::invalid_type(*message, "a map"));
  const util::json::Value* content = message->find("content");
  if (!content || content->is_null()) return std::string();
  if (!content->is_string()) return std::unexpected(util::json::invalid_type(*content, "a string"));
  return content->as_string();
}

// A server that fails in the middle of a stream sends {"error": {"message": ...}} as a payload.
std::optional<std::string> stream_error_text(const util::json::Value& v) {
  const util::json::Value* error = v.is_object() ? v.find("error") : nullptr;
  // A null error field counts as no error, so a chunk that always carries the key is still read
  // for its text.
  if (!error || error->is_null()) return std::nullopt;
  if (error->is_string()) return error->as_string();
  if (error->is_object()) {
    if (const auto* m = error->find("message"); m && m->is_string()) return m->as_string();
  }
  // An error of another shape, such as a number or an object without a text message, still counts
  // as a failure and gets this fixed text.
  return std::string("the server reported an error");
}

// Speaks to one server with one model. The members are const and set at construction; chat_call
// builds the request for complete, which reads a whole reply, and for stream, which handles one
// payload at a time.
class OpenAiCompatProvider final : public LlmProvider {
 public:
  explicit OpenAiCompatProvider(RemoteProviderConfig config)
      : base_url_(std::move(config.base_url)),
        model_(std::move(config.model)),
        api_key_(config.api_key.value_or("")),
        http_(config.total_timeout) {}

  std::string_view id() const override { return "openai_compatible"; }
  ProviderCapabilities capabilities() const override { return {0, true, false}; }

  LlmResult<std::string> complete(std::vector<LlmMessage> messages, GenerationOptions options,
                                  const CancellationToken& cancel) override {
    auto whole = http_.fetch(chat_call(messages, options, false), cancel);
    if (!whole) return std::unexpected(whole.error());
    // The status is judged before the body is parsed, since an error reply need not have the shape
    // of a chat response. 299 still passes and 300 does not.
    if (whole->status < 200 || whole->status > 299) {
      return std::unexpected(providers::map_http_status_error(whole->status, whole->body, api_key_));
    }
    auto parsed = util::json::parse(whole->body);
    // A body that is not JSON and one of the wrong shape both end as an invalid response. A
    // well-formed reply without content is a success with an empty string.
    if (!parsed) return std::unexpected(LlmError::invalid_response(fmt::format("parse chat response: {}", parsed.error())));
    auto text = first_choice_text(*parsed, "message");
    if (!text) return std::unexpected(LlmError::invalid_response(fmt::format("parse chat response: {}", text.error())));
    return std::move(*text);
  }

  LlmResult<void> stream(std::vector<LlmMessage> messages, GenerationOptions options, TokenSender sender,
                         const CancellationToken& cancel) override {
    const auto on_payload = [&](std::string_view payload) -> SseStep {
      // The end marker is plain text rather than JSON, so it must be caught before parsing;
      // otherwise it would be logged as a malformed chunk.
      if (payload == "[DONE]") return SseStep::finish();
      auto parsed = util::json::parse(payload);
      if (parsed) {
        // Looked for before the text: an error payload usually has no choices, so
        // first_choice_text would turn it into an empty piece and the failure would be lost.
        if (auto error = stream_error_text(*parsed)) {
          return SseStep::fail(LlmError::backend(
              fmt::format("server error: {}", providers::error_excerpt(*error, api_key_))));
        }
      }
      // A parse failure and a wrong shape are merged into one error here, so both take the same
      // path below.
      Result<std::string> text = parsed ? first_choice_text(*parsed, "delta") : Result<std::string>(std::unexpected(parsed.error()));
      if (!text) {
        TLOG_WARN(kLogTarget, "skipping malformed SSE chunk", {"error", text.error()},
                  {"data", providers::error_excerpt(payload.substr(0, kLoggedPayloadBytes), api_key_)});
        // One unreadable chunk does not fail the whole reply; only its text is missing from the
        // result.
        return SseStep::next();
      }
      return SseStep::next(std::move(*text));
    };
    const auto map_status = [&](long status, std::string_view body) {
      return providers::map_http_status_error(status, body, api_key_);
    };
    // The two lambdas capture locals and this object by reference, so they may be used only while
    // this call runs.
    return http_.stream(chat_call(messages, options, true), sender, cancel, map_status, on_payload);
  }

  LlmResult<ProviderTestReport> test_connection() override {
    return test_connection_until(util::runtime::CancellationToken::never());
  }

  // Asks for the model list instead of a completion, so testing a connection generates no text.
  LlmResult<ProviderTestReport> test_connection_until(const util::runtime::CancellationToken& cancel) override {
    HttpCall call = HttpCall::get(providers::endpoint(base_url_, "/models"), api_key_);
    add_auth(call);
    return providers::run_connection_test(http_, call, id(), model_, [&](long status, std::string_view body) {
      return providers::map_http_status_error(status, body, api_key_);
    }, cancel);
  }

 private:
  // Builds a new call each time, so the headers added for one request never carry over into the
  // next.
  HttpCall chat_call(const std::vector<LlmMessage>& messages, const GenerationOptions& options, bool stream) const {
    HttpCall call = HttpCall::post_json(providers::endpoint(base_url_, "/chat/completions"),
                                        build_chat_body(model_, messages, options, stream), api_key_);
    add_auth(call);
    return call;
  }

  // No key, or an empty one: servers that need none get no Authorization header.
  void add_auth(HttpCall& call) const {
    if (!api_key_.empty()) call.headers.emplace_back("Authorization", fmt::format("Bearer {}", api_key_));
  }

  const std::string base_url_;
  const std::string model_;
  const std::string api_key_;
  const providers::RemoteHttp http_;
};

}  // namespace

// The class is private to this file, so callers hold it only through the shared handle.
ProviderHandle make_openai_compatible_provider(RemoteProviderConfig config) {
  return std::make_shared<OpenAiCompatProvider>(std::move(config));
}

}  // namespace talvora_offline_lib::llm
