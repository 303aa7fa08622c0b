#pragma once
// The bridge's wire protocol between the desktop application and the --mcp process: newline-framed
// JSON-RPC 2.0 over the unix socket, a `hello` that names the client and checks the version, and
// `assistant.call_tool`. Here: the line reader both ends share, the server's handling of one line,
// and the client name cleaning.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "assistant/call_tool.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::bridge {

inline constexpr std::uint32_t kBridgeProtocol = 1;
inline constexpr std::size_t kMaxLineBytes = 4194304;  // a line feed included
inline constexpr std::string_view kSocketFileName = "bridge.sock";
inline constexpr std::string_view kTooLargeText = "bridge message too large";
inline constexpr std::string_view kNotUtf8Text = "bridge message is not UTF-8";

using RpcError = assistant::RpcError;

// Reads lines from a descriptor through an 8 KiB buffer. A line is at most kMaxLineBytes with its
// line feed; bytes after the last line feed before the end form a last line.
class LineReader {
 public:
  struct Eof {};
  struct TimedOut {};
  struct Failure {
    std::string text;  // "bridge message too large", "bridge message is not UTF-8", a read error
  };
  // The line without trailing whitespace (empty for a blank line), the end of the stream, the
  // deadline passed, or a failure.
  using Outcome = std::variant<std::string, Eof, TimedOut, Failure>;

  explicit LineReader(int fd) : fd_(fd) {}
  // Blocks until a line is complete; with a deadline, gives up once it has passed.
  Outcome read(std::optional<std::chrono::steady_clock::time_point> deadline = {});

 private:
  int fd_;
  std::string buffer_;  // bytes read past the previous line
  bool eof_ = false;
};

// Writes all of `bytes`; never raises SIGPIPE. Errors are the system's text.
Status write_all(int fd, std::string_view bytes);

// The client name a successful hello records: control characters dropped, the first 64 characters
// kept, "unknown" for a name that is then empty or only whitespace.
std::string normalize_client_name(std::string_view name);

// The server's side of one connection: whether it is greeted and under which name.
struct Connection {
  std::optional<std::string> client;
};

// What answers requests that passed the protocol checks: (client, method, params).
using Handler =
    std::function<std::variant<nlohmann::ordered_json, RpcError>(const std::string& client, std::string_view method,
                                                                 const util::json::Value& params)>;

// One non-blank line of a connection, handled by the protocol's rules. Answers the response line
// (compact JSON, no line feed).
std::string handle_request_line(Connection& connection, std::string_view line, const Handler& handler);

// A response line: {"jsonrpc":"2.0","id":...,"result":...} or {...,"error":{"code","message"}}.
std::string response_line(const nlohmann::ordered_json& id, const std::variant<nlohmann::ordered_json, RpcError>& answer);

}  // namespace talvora_offline_lib::bridge
