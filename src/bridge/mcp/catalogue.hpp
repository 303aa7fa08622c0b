#pragma once
// The MCP tool catalogue: the fifteen tools an assistant may call, with the descriptions it reads,
// the JSON Schemas of their arguments and their annotations, in the order tools/list answers them.
#include <nlohmann/json_fwd.hpp>

namespace talvora_offline_lib::bridge::mcp {

// The nine transcript tools, then the six meeting tools, each with its annotations.
nlohmann::ordered_json build_tool_definitions();
// The six meeting tools, without annotations.
nlohmann::ordered_json build_meeting_tool_definitions();

}  // namespace talvora_offline_lib::bridge::mcp
