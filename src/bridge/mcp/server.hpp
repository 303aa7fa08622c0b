#pragma once
// The MCP server of the --mcp mode: newline-framed JSON-RPC on the descriptors the entry hands over,
// answering initialize, ping, tools/list (the catalogue) and tools/call (through the relay, each
// call on a thread of its own, so answers may come in any order). Every object it writes has its
// keys sorted.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "bridge/mcp/relay.hpp"

namespace talvora_offline_lib::bridge::mcp {

inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";
inline constexpr std::string_view kDefaultClientName = "mcp-client";

// The seven lines of instructions of the initialize answer.
std::string server_instructions();
// The initialize result for these params.
nlohmann::ordered_json initialize_result(const nlohmann::ordered_json& params);
// {"content":[{"text":...,"type":"text"}],"isError":...}
nlohmann::ordered_json tool_result_json(const ToolAnswer& answer);

// Serves until the input ends (or turns unreadable, or a line is too long), then waits for the
// calls still running to write their answers. Owns neither descriptor.
void serve_mcp_stdio(int input_fd, int output_fd, std::shared_ptr<ToolRelay> relay);

}  // namespace talvora_offline_lib::bridge::mcp
