// The provider of the Gemini generateContent interface: the key in the x-goog-api-key header (never
// in the URL), system messages gathered into systemInstruction, refusals reported as errors.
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

constexpr std::string_view kLogTarget = "talvora_offline_lib::llm::providers::gemini";
constexpr std::size_t kLoggedPayloadBytes = 200;

// Neither the model nor a stream flag is in the body: generate_call puts both into the URL, so
// whole and streamed calls send the same body.
std::string build_gemini_body(const std::vector<LlmMessage>& messages, const GenerationOptions& options) {
  std::string system;
  for (const auto& m : messages) {
    if (m.role != LlmRole::System) continue;
    // The blank line goes only between texts: "A" and "B" give "A\n\nB", a lone "A" stays "A".
    if (!system.empty()) system += "\n\n";
    system += m.content;
  }
  util::json::Writer w(util::json::Writer::Style::compact);
  w.begin_object();
  w.key("contents").begin_array();
  for (const auto& m : messages) {
    if (m.role == LlmRole::System) continue;
    // This interface calls the assistant's role "model"; all other roles left at this point go out
    // as "user".
    w.begin_object().field_str("role", m.role == LlmRole::Assistant ? "model" : "user");
    // Each message becomes one entry with exactly one text part.
    w.key("parts").begin_array().begin_object().field_str("text", m.content).end_object().end_array();
    w.end_object();
  }
  w.end_array();
  w.key("generationConfig").begin_object();
  w.field_f32("temperature", options.temperature);
  w.key("maxOutputTokens").unsigned_integer(options.max_tokens);
  w.end_object();
  // The member is left out when there is no system text, so no empty instruction is sent.
  if (!system.empty()) {
    w.key("systemInstruction").begin_object();
    w.key("parts").begin_array().begin_object().field_str("text", system).end_object().end_array();
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// One candidate with its text parts already joined. finish_reason stays empty when the record
// names none, as stream records before the last usually do.
struct Candidate {
  std::string text;
  std::optional<std::string> finish_reason;
  bool has_text = false;  // some part carries non-empty text
};

// When `error` is set the other two members are empty, because decode_response returns as soon as
// it finds an error object. Callers therefore look at `error` first.
struct GenerateResponse {
  std::vector<Candidate> candidates;
  std::optional<std::string> block_reason;
  std::optional<std::string> error;  // an error object sent in place of a response
};

// Members that may be missing or null; anything of another kind is a malformed record.
Result<const Value*> member(const Value& v, std::string_view key, Value::Type type, std::string_view expected) {
  const Value* m = v.find(key);
  // A null pointer inside a good result means absent, so callers use TRY for the wrong type and
  // then test the pointer.
  if (!m || m->is_null()) return nullptr;
  if (m->type() != type) return std::unexpected(fmt::format("{}: {}", key, util::json::invalid_type(*m, expected)));
  return m;
}

// Copies the string, so the result does not depend on the parsed value. An empty string is kept
// and is not the same as a missing one.
Result<std::optional<std::string>> optional_text(const Value& v, std::string_view key) {
  const Value* m = TRY(member(v, key, Value::Type::string, "a string"));
  if (!m) return std::optional<std::string>();
  return std::optional<std::string>(m->as_string());
}

// Decodes a whole response and a single stream record alike. One member of the wrong type fails
// the whole record.
Result<GenerateResponse> decode_response(const Value& v) {
  if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, "struct GenerateResponse"));
  GenerateResponse out;
  // Comes first because an error record has no candidates and would otherwise pass as an empty
  // answer.
  if (const Value* error = v.find("error"); error && !error->is_null()) {
    const Value* message = error->is_object() ? error->find("message") : nullptr;
    out.error = message && message->is_string() ? message->as_string() : std::string("the server reported an error");
    return out;
  }
  // Read before the candidates: a blocked prompt may come without any, and the early return below
  // must still carry the reason.
  if (const Value* feedback = TRY(member(v, "promptFeedback", Value::Type::object, "struct PromptFeedback"))) {
    out.block_reason = TRY(optional_text(*feedback, "blockReason"));
  }
  const Value* candidates = TRY(member(v, "candidates", Value::Type::array, "a sequence"));
  // A record without candidates is valid and yields empty text.
  if (!candidates) return out;
  for (const Value& c : candidates->items()) {
    if (!c.is_object()) return std::unexpected(util::json::invalid_type(c, "struct Candidate"));
    Candidate cand;
    cand.finish_reason = TRY(optional_text(c, "finishReason"));
    if (const Value* content = TRY(member(c, "content", Value::Type::object, "struct CandidateContent"))) {
      if (const Value* parts = TRY(member(*content, "parts", Value::Type::array, "a sequence"))) {
        for (const Value& p : parts->items()) {
          if (!p.is_object()) return std::unexpected(util::json::invalid_type(p, "struct Part"));
          auto text = TRY(optional_text(p, "text"));
          // Parts without text are skipped, and empty text does not set has_text, so a candidate
          // made only of such parts can still be reported as blocked.
          if (text && !text->empty()) {
            cand.has_text = true;
            cand.text += *text;
          }
        }
      }
    }
    out.candidates.push_back(std::move(cand));
  }
  return out;
}

// A refusal of the prompt, or of a candidate that ended for another reason than STOP or MAX_TOKENS
// without any text.
std::optional<std::string> gemini_check_blocked(const GenerateResponse& r) {
  if (r.block_reason) return fmt::format("prompt blocked: {}", *r.block_reason);
  for (const auto& c : r.candidates) {
    // "SAFETY" without text gives "response blocked: SAFETY", while "SAFETY" after some text in
    // the same record lets the text through. In a stream each record is judged alone, so a last
    // record with only that reason fails the call even after earlier deltas.
    if (c.finish_reason && *c.finish_reason != "STOP" && *c.finish_reason != "MAX_TOKENS" && !c.has_text) {
      return fmt::format("response blocked: {}", *c.finish_reason);
    }
  }
  return std::nullopt;
}

// Joins the candidates in order with nothing between them. An empty result is harmless in a
// stream, since RemoteHttp::stream sends no delta for it.
std::string answer_text(const GenerateResponse& r) {
  std::string out;
  for (const auto& c : r.candidates) out += c.text;
  return out;
}

// Holds only const members, so calls share no changing state. map_status and server_error serve
// the whole, streamed and test paths, which keeps their error kinds alike.
class GeminiProvider final : public LlmProvider {
 public:
  explicit GeminiProvider(RemoteProviderConfig config)
      : base_url_(std::move(config.base_url)),
        model_(std::move(config.model)),
        api_key_(config.api_key.value_or("")),
        http_(config.total_timeout) {}

  std::string_view id() const override { return "gemini"; }
  ProviderCapabilities capabilities() const override { return {0, true, false}; }

  LlmResult<std::string> complete(std::vector<LlmMessage> messages, GenerationOptions options,
                                  const CancellationToken& cancel) override {
    auto whole = http_.fetch(generate_call(messages, options, ":generateContent"), cancel);
    if (!whole) return std::unexpected(whole.error());
    if (whole->status < 200 || whole->status > 299) return std::unexpected(map_status(whole->status, whole->body));
    auto parsed = util::json::parse(whole->body);
    Result<GenerateResponse> response = parsed ? decode_response(*parsed) : Result<GenerateResponse>(std::unexpected(parsed.error()));
    if (!response) {
      return std::unexpected(LlmError::invalid_response(fmt::format("parse gemini response: {}", response.error())));
    }
    // An error object can arrive under a 2xx status, so the status check above does not cover it.
    // It is tested before the refusal because it leaves the other members empty.
    if (response->error) return std::unexpected(server_error(*response->error));
    if (auto refusal = gemini_check_blocked(*response)) return std::unexpected(LlmError::backend(std::move(*refusal)));
    return answer_text(*response);
  }

  LlmResult<void> stream(std::vector<LlmMessage> messages, GenerationOptions options, TokenSender sender,
                         const CancellationToken& cancel) override {
    // Never returns a finish step: this stream has no closing event, so the answer ends when the
    // server ends the body.
    const auto on_payload = [&](std::string_view payload) -> SseStep {
      auto parsed = util::json::parse(payload);
      Result<GenerateResponse> response = parsed ? decode_response(*parsed) : Result<GenerateResponse>(std::unexpected(parsed.error()));
      // A malformed record is logged and skipped, and the records after it are still read.
      if (!response) {
        TLOG_WARN(kLogTarget, "skipping malformed Gemini SSE record", {"error", response.error()},
                  {"data", providers::error_excerpt(payload.substr(0, kLoggedPayloadBytes), api_key_)});
        return SseStep::next();
      }
      if (response->error) return SseStep::fail(server_error(*response->error));
      if (auto refusal = gemini_check_blocked(*response)) return SseStep::fail(LlmError::backend(std::move(*refusal)));
      return SseStep::next(answer_text(*response));
    };
    // The query alt=sse asks for server-sent events, the only form that SseDecoder reads.
    return http_.stream(generate_call(messages, options, ":streamGenerateContent?alt=sse"), sender, cancel,
                        [&](long status, std::string_view body) { return map_status(status, body); }, on_payload);
  }

  LlmResult<ProviderTestReport> test_connection() override {
    return test_connection_until(util::runtime::CancellationToken::never());
  }

  // Reads the model list, so address and key are tested but not the model name, which is only
  // copied into the report.
  LlmResult<ProviderTestReport> test_connection_until(const util::runtime::CancellationToken& cancel) override {
    HttpCall call = HttpCall::get(providers::endpoint(base_url_, "/models"), api_key_);
    call.headers.emplace_back("x-goog-api-key", api_key_);
    return providers::run_connection_test(http_, call, id(), model_,
                                          [&](long status, std::string_view body) { return map_status(status, body); }, cancel);
  }

 private:
  // `method` is appended unencoded since it brings its own colon and query. Model "a/b" with
  // ":generateContent" gives "/models/a%2Fb:generateContent".
  HttpCall generate_call(const std::vector<LlmMessage>& messages, const GenerationOptions& options,
                         std::string_view method) const {
    // The model is one path segment: a name with "/", "?" or "#" must not reach another endpoint.
    const std::string path = fmt::format("/models/{}{}", providers::percent_encode_segment(model_), method);
    HttpCall call =
        HttpCall::post_json(providers::endpoint(base_url_, path), build_gemini_body(messages, options), api_key_);
    call.headers.emplace_back("x-goog-api-key", api_key_);
    return call;
  }

  // A refused key also comes back as 400 with API_KEY_INVALID in the body.
  LlmError map_status(long status, std::string_view body) const {
    // A plain text search, so it also works on a body that is not valid JSON.
    const bool key_refused = body.find("API_KEY_INVALID") != std::string_view::npos ||
                             body.find("API key not valid") != std::string_view::npos;
    // A 400 with API_KEY_INVALID becomes an auth error starting "400 Bad Request"; without the
    // marker it would be reported as a backend error.
    if (status == 401 || status == 403 || key_refused) {
      return LlmError::auth(
          fmt::format("{}: {}", providers::status_line(status), providers::error_excerpt(body, api_key_)));
    }
    return providers::map_http_status_error(status, body, api_key_);
  }

  // The server's text may repeat parts of the request, so it passes through error_excerpt before
  // it is shown.
  LlmError server_error(std::string_view message) const {
    return LlmError::backend(fmt::format("server error: {}", providers::error_excerpt(message, api_key_)));
  }

  const std::string base_url_;
  const std::string model_;
  const std::string api_key_;
  const providers::RemoteHttp http_;
};

}  // namespace

// Fills in the public address only when none was given, so an injected one stays in force.
ProviderHandle make_gemini_provider(RemoteProviderConfig config) {
  if (config.base_url.empty()) config.base_url = gemini_default_base_url();
  return std::make_shared<GeminiProvider>(std::move(config));
}

// Includes the version segment, so that generate_call can add paths starting at "/models".
std::string gemini_default_base_url() { return "https://generativelanguage.googleapis.com/v1beta"; }

}  // namespace talvora_offline_lib::llm
