/*
 * Connects the language-model commands to the services held in the app state. A handler decodes
 * its `request` argument if it takes one, borrows the services it needs, and turns their result
 * into JSON or an error text. Provider tests run as registered calls, which is how the cancel
 * command can reach them from outside. The table filled at the end ties each command name to its
 * handler, its way of running and its argument names.
 */
#include "llm/provider_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "llm/calls.hpp"
#include "llm/configure.hpp"
#include "llm/dispatch.hpp"
#include "llm/key_store.hpp"
#include "settings/settings_state.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace talvora_offline_lib::llm {
namespace {

using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

// `arg` only names the state in the error text. The pointer is borrowed: the app state keeps
// ownership, so it must not be deleted or kept beyond the command.
Result<LlmDispatch*> dispatch_of(app::AppState& state, std::string_view arg, const CommandArgs& args) {
  if (!state.llm_dispatch) return err(fmt::format("state `{}` is not managed for command `{}`", arg, args.command()));
  return state.llm_dispatch.get();
}

Result<KeyStore*> keystore_of(app::AppState& state, const CommandArgs& args) {
  if (!state.key_store) return err(fmt::format("state `keystore` is not managed for command `{}`", args.command()));
  return state.key_store.get();
}

Result<settings::SettingsState*> settings_of(app::AppState& state, const CommandArgs& args) {
  if (!state.settings) return err(fmt::format("state `settings` is not managed for command `{}`", args.command()));
  return state.settings.get();
}

// Decodes the `request` argument with `decode`; a failure is the dispatcher's invalid-args text.
template <typename T, typename F>
Result<T> decode_request(const CommandArgs& args, F decode) {
  const json::Value v = TRY(args.get<json::Value>("request"));
  // T needs a default constructor, since the decoder fills an existing value in place; a
  // half-filled one is dropped on failure.
  T out{};
  if (auto st = decode(v, out); !st) return err(args.invalid_args("request", st.error()));
  return out;
}

Status decode_set_llm_settings(const json::Value& v, settings::LlmConfig& out) {
  json::RecordReader r(v, "struct SetLlmSettingsRequest", {"config"});
  TRY(r.required("config", out));
  // Runs after the fields are read, and its status decides the result, so a request can still be
  // rejected here with its fields already decoded.
  return r.finish();
}

struct ApiKeyRequest {
  std::string provider;
  std::string key;
};

// Makes a decoder for the requests that carry only a provider name; `record` is the type name
// handed to the reader. The lambda keeps a view, not a copy, so pass a string literal or other
// text that outlives the decoding.
auto provider_request(std::string_view record) {
  return [record](const json::Value& v, std::string& out) -> Status {
    json::RecordReader r(v, fmt::format("struct {}", record), {"provider"});
    TRY(r.required("provider", out));
    return r.finish();
  };
}

Status decode_api_key_request(const json::Value& v, ApiKeyRequest& out) {
  json::RecordReader r(v, "struct LlmApiKeyRequest", {"provider", "key"});
  TRY(r.required("provider", out.provider));
  TRY(r.required("key", out.key));
  return r.finish();
}

Result<Json> get_active_llm_provider_id(const CommandArgs& args, app::AppState& state) {
  LlmDispatch* dispatch = TRY(dispatch_of(state, "dispatch", args));
  // id() returns a view, so it is copied into a string in the same expression.
  return Json(std::string(dispatch->current()->id()));
}

Result<Json> test_llm_provider(const CommandArgs& args, app::AppState& state) {
  LlmDispatch* dispatch = TRY(dispatch_of(state, "llmDispatch", args));
  // This handle keeps the provider alive for the whole probe, even if new settings replace the
  // current one meanwhile.
  ProviderHandle provider = dispatch->current();
  const std::string id(provider->id());
  // The probe ends at shutdown, at the command's deadline and at the window's cancel (kind
  // "provider_test", the provider's id), whichever comes first.
  const LlmCalls::Call call = begin_call(state.llm_calls.get(), CallKind::provider_test, id, args.cancel());
  auto report = provider->test_connection_until(call.token());
  // The command's own token is tested before the call's. A shutdown or deadline may show on both,
  // and in the other order it would be reported as the window's cancel. All three branches need a
  // missing report, so a probe that succeeded just before a cancel still returns its result.
  if (!report && args.cancel().is_cancelled())
    return err(fmt::format("test_llm_provider: stopped: {}", util::runtime::stop_cause(args.deadline())));
  if (!report && call.token().is_cancelled()) return err(std::string(kProviderTestCancelledText));
  if (!report) return err(llm_error_message(report.error()));
  Json out = Json::object();
  out["provider_id"] = id;
  out["model"] = report->model;
  out["latency_ms"] = report->latency_ms;
  return out;
}

Result<Json> set_llm_settings(const CommandArgs& args, app::AppState& state) {
  // Decoding and all three lookups come before anything is applied, so a bad request or a missing
  // service leaves the settings as they were.
  auto config = TRY(decode_request<settings::LlmConfig>(args, decode_set_llm_settings));
  settings::SettingsState* settings = TRY(settings_of(state, args));
  KeyStore* keys = TRY(keystore_of(state, args));
  LlmDispatch* dispatch = TRY(dispatch_of(state, "llmDispatch", args));
  const std::filesystem::path data_dir = state.data_dir;
  // The builder is passed in, so apply_llm_settings decides when a provider is made from a config;
  // the key store and model path it needs are captured here. The lambda captures locals by
  // reference and must not be kept after this call.
  const std::string id = TRY(apply_llm_settings(*settings, *dispatch, config, [&](const settings::LlmConfig& c) {
    return build_llm_provider(c, *keys, default_model_path(data_dir));
  }));
  Json out = Json::object();
  out["provider_id"] = id;
  return out;
}

Result<Json> get_llm_settings(const CommandArgs& args, app::AppState& state) {
  settings::SettingsState* settings = TRY(settings_of(state, args));
  // Answers from the settings alone, so it works without a dispatcher or key store.
  return settings::to_ordered_json(settings->read().llm);
}

Result<Json> has_llm_api_key(const CommandArgs& args, app::AppState& state) {
  const auto provider = TRY(decode_request<std::string>(args, provider_request("HasLlmApiKeyRequest")));
  KeyStore* keys = TRY(keystore_of(state, args));
  // The provider name is turned into a key reference first; a name that has none ends the command
  // before the store is asked. The two commands below keep the same order.
  const auto ref = TRY(keyring_ref_for_provider(provider));
  // Only a yes or no goes back to the caller, never the key.
  return Json(keys->has(ref));
}

Result<Json> set_llm_api_key(const CommandArgs& args, app::AppState& state) {
  const auto request = TRY(decode_request<ApiKeyRequest>(args, decode_api_key_request));
  KeyStore* keys = TRY(keystore_of(state, args));
  const auto ref = TRY(keyring_ref_for_provider(request.provider));
  // Store failures are LlmError values, so they pass through llm_error_message, which also logs
  // them. Success answers null and does not repeat the key.
  if (auto st = keys->set(ref, request.key); !st) return err(llm_error_message(st.error()));
  return Json(nullptr);
}

Result<Json> clear_llm_api_key(const CommandArgs& args, app::AppState& state) {
  const auto provider = TRY(decode_request<std::string>(args, provider_request("ClearLlmApiKeyRequest")));
  KeyStore* keys = TRY(keystore_of(state, args));
  const auto ref = TRY(keyring_ref_for_provider(provider));
  if (auto st = keys->remove(ref); !st) return err(llm_error_message(st.error()));
  return Json(nullptr);
}

struct CancelCallRequest {
  std::string kind;
  std::string id;
};

// Describes the record as a table of fields instead of reading it step by step; a new member of
// the struct needs its own entry here to be decoded.
constexpr auto kCancelCallFields =
    json::fields<CancelCallRequest>("struct CancelLlmCallRequest", json::required("kind", &CancelCallRequest::kind),
                                    json::required("id", &CancelCallRequest::id));

Status decode_cancel_call_request(const json::Value& v, CancelCallRequest& out) {
  return json::decode_fields(v, out, kCancelCallFields);
}

// Stops the calls of one kind registered under one id (a job's summary, a chat answer's stream);
// none running is no error, since the call may have ended on its own just before.
Result<Json> cancel_llm_call(const CommandArgs& args, app::AppState& state) {
  const auto request = TRY(decode_request<CancelCallRequest>(args, decode_cancel_call_request));
  const std::optional<CallKind> kind = call_kind_from(request.kind);
  // Comes before the check for the call registry, so an unknown kind is always reported as a bad
  // argument. The names are spelled out by hand in the text and must be kept in step with what
  // call_kind_from accepts.
  if (!kind) {
    return err(args.invalid_args(
        "request", fmt::format("unknown variant `{}`, expected one of `summary`, `translation`, `enhanced_notes`, "
                               "`chat`, `provider_test`",
                               request.kind)));
  }
  if (!state.llm_calls) return err(fmt::format("state `llmCalls` is not managed for command `{}`", args.command()));
  state.llm_calls->cancel(*kind, request.id);
  return Json(nullptr);
}

}  // namespace

// Commands that use the key store or may contact a provider get a task of their own with the
// network deadline; the two plain reads and the cancel run as ordinary tasks. A handler that
// decodes `request` must list that name here.
void register_provider_commands(app::CommandTable& table) {
  table.add("get_active_llm_provider_id", Dispatch::task, {}, get_active_llm_provider_id);
  table.add("test_llm_provider", app::OwnTask{app::deadlines::network}, {}, test_llm_provider);
  table.add("set_llm_settings", app::OwnTask{app::deadlines::network}, {"request"}, set_llm_settings);
  table.add("get_llm_settings", Dispatch::task, {}, get_llm_settings);
  table.add("has_llm_api_key", app::OwnTask{app::deadlines::network}, {"request"}, has_llm_api_key);
  table.add("set_llm_api_key", app::OwnTask{app::deadlines::network}, {"request"}, set_llm_api_key);
  table.add("clear_llm_api_key", app::OwnTask{app::deadlines::network}, {"request"}, clear_llm_api_key);
  table.add("cancel_llm_call", Dispatch::task, {"request"}, cancel_llm_call);
}

}  // namespace talvora_offline_lib::llm
