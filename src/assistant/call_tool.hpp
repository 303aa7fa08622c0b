#pragma once
// The tool call entry: what the assistant bridge calls for `assistant.call_tool`. It decodes the
// call, copies the assistant access settings, runs the tool through the common head (access gate,
// folder listing, shared scope, dispatch, argument decoding), appends one activity entry and
// answers {is_error, text} for the language model.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "assistant/activity_log.hpp"
#include "assistant/call_guard.hpp"
#include "assistant/outcome.hpp"
#include "assistant/tool_host.hpp"
#include "settings/app_settings.hpp"
#include "util/json.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}

namespace talvora_offline_lib::assistant {

inline constexpr std::string_view kCallToolMethod = "assistant.call_tool";
inline constexpr std::string_view kAccessOffText =
    "AI assistant access is turned off in Morvane. The user can turn it on in Morvane → Settings → AI assistants.";
inline constexpr std::string_view kNothingSharedText =
    "No Morvane folders are shared with AI assistants yet. The user can pick folders in Morvane → Settings → AI "
    "assistants.";

// What the bridge hands over with every request: the application, the activity log and the
// connection's client name (already cleaned by the bridge).
struct BridgeContext {
  const app::AppState& app;
  std::shared_ptr<ActivityLog> activity;  // none: nothing is logged
  std::string client;
  // The bridge run the call belongs to; once it abandons its calls, this one writes nothing more
  // (not even its activity line). None: the call is never abandoned.
  std::shared_ptr<const CallGuard> guard = nullptr;
  // Fires once the caller hung up: the call's waits end.
  util::runtime::CancellationToken caller_gone = util::runtime::CancellationToken::never();
};

struct RpcError {
  int code = 0;
  std::string message;
};

// One tool call of the common head: the decoded arguments and everything the tool may use.
struct ToolCall {
  const json::Value& arguments;
  ToolHost& host;
  const settings::AssistantAccess& access;
  const std::string& client;
  const std::string& tool;
};

// The common head and the dispatch; never fails. A tool that may wait (for the compute permit)
// runs on the calling thread, the others as one step on the blocking pool.
ToolOutcome run_assistant_tool(const ToolCall& call);

// Handles one request. The value is {"is_error": bool, "text": string}; the errors are -32601
// "unknown method {}" and -32602 "assistant.call_tool: {}" (neither is logged).
std::variant<nlohmann::ordered_json, RpcError> assistant_call_tool(const BridgeContext& ctx, std::string_view method,
                                                                   const json::Value& params);
// The same over params given as JSON text (decoder messages then carry no positions).
std::variant<nlohmann::ordered_json, RpcError> assistant_call_tool(const BridgeContext& ctx, std::string_view method,
                                                                   std::string_view params_json);

// The AssistantAccess JSON object: exactly its seven keys in order.
nlohmann::ordered_json serialize_assistant_access(const settings::AssistantAccess& access);

}  // namespace talvora_offline_lib::assistant
