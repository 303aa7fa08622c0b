/*
 * Answers one assistant request by decoding it, running the named tool behind the access checks
 * and returning {is_error, text}. assistant_call_tool turns a malformed request into an RpcError;
 * call_decoded_tool copies the access settings, runs the tool and then appends the activity line
 * under a write hold. run_assistant_tool picks the thread from the waits flag in kDispatch, and
 * run_tool_here applies the checks and calls the arm, which decodes the arguments for the tool
 * body. Problems from there on come back as a ToolOutcome, so the language model reads them as
 * text.
 */
#include "assistant/call_tool.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "app/app_state.hpp"
#include "assistant/app_tool_host.hpp"
#include "assistant/text_safety.hpp"
#include "assistant/tools.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/runtime/blocking_apart.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::assistant {
namespace {

using Json = nlohmann::ordered_json;

template <typename Args, typename Body>
ToolOutcome decode_and_run(const json::Value& arguments, const ToolContext& ctx, Body body) {
  // Value-initialised, so fields without a member initialiser start at zero or empty and not at an
  // indeterminate value.
  Args args{};
  // Whatever an assistant sends passes the invisible-character rule before any tool reads it, so
  // nothing it stores (titles, people, notes, vocabulary, edits) hides text or turns it around.
  const json::Value clean = json::without_invisible_controls(arguments);
  // Decodes the cleaned copy, not the original. A mismatch becomes an error outcome and the body
  // does not run.
  if (auto st = decode_json(clean, args); !st) return error_outcome(fmt::format("Invalid arguments: {}", st.error()));
  return body(ctx, args);
}

using Arm = ToolOutcome (*)(const json::Value&, const ToolContext&);

// Body is a template parameter and not a captured value, so each instantiation is a plain function
// that fits Arm and can stand in a constexpr table.
template <typename Args, ToolOutcome (*Body)(const ToolContext&, const Args&)>
ToolOutcome arm(const json::Value& arguments, const ToolContext& ctx) {
  return decode_and_run<Args>(arguments, ctx, Body);
}

// The tools answered here, by name.
struct DispatchEntry {
  std::string_view name;
  Arm run;
  // May wait for the compute permit (the audio re-check): never on a blocking-pool thread.
  bool waits = false;
};
// Names are compared exactly. Entries that leave out the third value get waits = false and run on
// the blocking pool.
constexpr DispatchEntry kDispatch[] = {
    {"transcribe", arm<TranscribeArgs, transcribe_tool>},
    {"job_status", arm<JobStatusArgs, job_status_tool>},
    {"get_transcript", arm<GetTranscriptArgs, get_transcript_tool>},
    {"search", arm<SearchArgs, search_tool>},
    {"list_meetings", arm<ListArgs, list_meetings_tool>},
    {"get_meeting", arm<GetArgs, get_meeting_tool>},
    {"save_meeting_notes", arm<SaveArgs, save_meeting_notes_tool>},
    {"save_user_notes", arm<UserNotesArgs, save_user_notes_tool>},
    {"save_context", arm<SaveArgs, save_context_tool>},
    {"prepare_meeting", arm<PrepareArgs, prepare_meeting_tool>},
    {"review_transcript", arm<ReviewArgs, review_transcript_tool>},
    {"propose_edits", arm<ProposeArgs, propose_edits_tool>, true},
    {"replace_all", arm<ReplaceAllArgs, replace_all_tool>, true},
    {"highlight", arm<HighlightArgs, highlight_tool>},
    {"rename_speaker", arm<RenameSpeakerArgs, rename_speaker_tool>},
};

// Holds its own copies, so a decoded call does not depend on the params value it came from.
struct CallToolParams {
  std::string name;
  json::Value arguments;
};

Result<CallToolParams> decode_call(const json::Value& params) {
  json::RecordReader r(params, "struct CallTool", {"name", "arguments"});
  CallToolParams out;
  TRY(r.required("name", out.name));
  // A null pointer here means the caller gave no arguments. They then stay a default-constructed
  // json::Value, and the tool's own decoder decides whether that will do.
  const json::Value* arguments = TRY(r.raw("arguments"));
  TRY(r.finish());
  if (arguments) out.arguments = *arguments;
  return out;
}

// Returns a copy, so one call works with one set of settings even if the user changes them
// meanwhile. Without a settings state the defaults apply.
settings::AssistantAccess read_access(const app::AppState& app) {
  if (!app.settings) return {};
  return app.settings->read().assistant_access;
}

// The checks run in a fixed order and the first failure answers. With access off, even an unknown
// tool name gets the access refusal, and no folders are listed.
ToolOutcome run_tool_here(const ToolCall& call) {
  if (!call.access.enabled) return refused_outcome(std::string(kAccessOffText), "assistant access is off");
  auto folders = call.host.list_folders();
  if (!folders) return error_outcome(fmt::format("Morvane could not list its folders: {}", folders.error()));
  const AssistantScope scope = compute_scope(*folders, call.access);
  // Sharing just the unfiled meetings is enough to pass: the folder list may be empty as long as
  // scope.unfiled is set.
  if (scope.folders.empty() && !scope.unfiled)
    return refused_outcome(std::string(kNothingSharedText), "no folders shared");
  for (const auto& entry : kDispatch) {
    if (entry.name != call.tool) continue;
    const ToolContext ctx{call.host, scope, call.client, call.access.edit_profile};
    return entry.run(call.arguments, ctx);
  }
  return error_outcome(fmt::format("Unknown tool `{}`.", call.tool));
}

// Runs `fn` as one task on the blocking pool (inline when already there), so that the host's
// database reads, searches and writes inside it run on that thread instead of each handing off to
// the pool and waiting. An exception thrown by `fn` is thrown again here.
template <typename F>
auto as_one_blocking_step(std::string_view step, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  // Filled on the thread that runs the task and read after run_blocking returns. It carries the
  // exception with its original type.
  std::exception_ptr failure;
  auto ran = util::runtime::run_blocking(step, [&]() -> std::optional<R> {
    try {
      return fn();
    } catch (...) {
      failure = std::current_exception();
      return std::nullopt;
    }
  });
  // Must come before the result is unwrapped: after a throw, ran holds an empty optional, and
  // **ran would read a value that is not there.
  if (failure) std::rethrow_exception(failure);
  // The pool's own failure also becomes an exception, so callers handle it in the same catch as
  // one thrown by fn.
  if (!ran) throw std::runtime_error(ran.error());
  return std::move(**ran);
}

// One decoded call: the tool, then its activity line.
Json call_decoded_tool(const BridgeContext& ctx, const CallToolParams& decoded) {
  const settings::AssistantAccess access = read_access(ctx.app);
  AppToolHost host(ctx.app, ctx.guard.get(), ctx.caller_gone);
  ToolOutcome outcome;
  // Caught here and not left to assistant_call_tool, so a tool that throws still gets its activity
  // line and log entry.
  try {
    outcome = run_assistant_tool({decoded.arguments, host, access, ctx.client, decoded.name});
  } catch (const std::exception& e) {
    outcome = error_outcome(fmt::format("Morvane failed while running the tool: {}", sanitize_tool_text(e.what())));
  }

  // Lives until the function returns, so abandon() waits for the append below. A refused hold is
  // not an error: the answer is still built, just without an activity line.
  std::optional<CallGuard::WriteHold> hold;
  if (ctx.guard) {
    auto h = ctx.guard->begin_write();
    if (h) hold = std::move(*h);
  }
  if (ctx.activity && (!ctx.guard || hold)) {
    const ActivityEntry entry = new_activity_entry(ctx.client, decoded.name, outcome);
    // Two results are nested: the outer one says whether the task ran, the inner one whether the
    // append worked. Either failure is logged and leaves the tool's answer as it was.
    auto appended =
        util::runtime::run_blocking_apart("append activity", [&] { return append_activity_log(*ctx.activity, entry); });
    if (!appended) {
      TLOG_WARN(kLogTarget, "assistant activity log task failed", {"error", appended.error().text});
    } else if (!*appended) {
      TLOG_WARN(kLogTarget, "assistant activity log write failed", {"error", appended->error()});
    }
  }
  TLOG_INFO(kLogTarget, "assistant tool call", {"client", ctx.client}, {"tool", decoded.name},
            {"status", status_log_name(outcome.status)}, {"chars", static_cast<std::uint64_t>(char_count(outcome.text))});

  Json answer = Json::object();
  answer["is_error"] = outcome.status != ToolStatus::ok;
  answer["text"] = outcome.text;
  return answer;
}

}  // namespace

// A name missing from the table matches no entry, so it takes the blocking-pool path and gets its
// "Unknown tool" text there.
ToolOutcome run_assistant_tool(const ToolCall& call) {
  const bool waits = std::any_of(std::begin(kDispatch), std::end(kDispatch),
                                 [&](const DispatchEntry& e) { return e.name == call.tool && e.waits; });
  if (waits) return run_tool_here(call);
  return as_one_blocking_step("assistant tool", [&] { return run_tool_here(call); });
}

std::variant<Json, RpcError> assistant_call_tool(const BridgeContext& ctx, std::string_view method,
                                                 const json::Value& params) {
  if (method != kCallToolMethod) return RpcError{-32601, fmt::format("unknown method {}", method)};
  auto decoded = decode_call(params);
  if (!decoded) return RpcError{-32602, fmt::format("assistant.call_tool: {}", decoded.error())};
  // The tool runs as one blocking step (or on this thread when it may wait), its activity line as
  // another.
  try {
    // Catches what is thrown outside the tool's own try block, such as while reading the settings,
    // and answers in the same two-member shape.
    return call_decoded_tool(ctx, *decoded);
  } catch (const std::exception& e) {
    Json answer = Json::object();
    answer["is_error"] = true;
    answer["text"] = fmt::format("Morvane failed while running the tool: {}", sanitize_tool_text(e.what()));
    return answer;
  }
}

// Params are parsed before the method is looked at, so broken JSON gives -32602 even when the
// method is unknown too.
std::variant<Json, RpcError> assistant_call_tool(const BridgeContext& ctx, std::string_view method,
                                                 std::string_view params_json) {
  auto params = json::parse(params_json, {.positions = false});
  if (!params) return RpcError{-32602, fmt::format("assistant.call_tool: {}", params.error())};
  return assistant_call_tool(ctx, method, *params);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
Json serialize_assistant_access(const settings::AssistantAccess& a) {
  Json o = Json::object();
  o["enabled"] = a.enabled;
  o["folder_ids"] = a.folder_ids;
  o["all_folders"] = a.all_folders;
  o["unfiled"] = a.unfiled;
  o["edit_profile"] = a.edit_profile == settings::EditProfile::clean ? "clean" : "verbatim";
  o["meeting_follow_up"] = a.meeting_follow_up;
  o["follow_up_command"] = a.follow_up_command;
  return o;
}

}  // namespace talvora_offline_lib::assistant
