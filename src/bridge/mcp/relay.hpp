#pragma once
// The tool-call relay of the --mcp process: carries one assistant tool call to the running
// application over the bridge socket (a fresh connection per call: hello, then
// assistant.call_tool), and starts the application in the background when it is not running and
// the saved settings allow assistants. Also the path clean-up applied to `transcribe` calls.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/protocol.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace talvora_offline_lib::bridge::mcp {

struct ToolAnswer {
  std::string text;
  bool is_error = false;
};

// What the MCP server hands every tool call to; called from several threads at once; never fails.
class ToolRelay {
 public:
  virtual ~ToolRelay() = default;
  virtual ToolAnswer call(const std::string& client, const std::string& tool, const nlohmann::ordered_json& arguments) = 0;
};

// A greeted connection to the bridge. Requests are numbered from 1 (hello) upwards.
class BridgeConnection {
 public:
  explicit BridgeConnection(util::UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}

  struct CallError {
    std::optional<RpcError> rpc;  // the answer held an error; else an I/O failure
    std::string io;
    bool timed_out = false;
    // "bridge I/O error: {}" or "{message} (code {code})".
    std::string text() const;
  };
  // Sends one request and reads the next line as its answer; the result (null when absent).
  std::variant<nlohmann::ordered_json, CallError> call(std::string_view method, const nlohmann::ordered_json& params,
                                                       std::optional<std::chrono::steady_clock::time_point> deadline = {});

 private:
  util::UniqueFd fd_;
  LineReader reader_;
  std::int64_t counter_ = 0;
};

struct ConnectError {
  enum class Kind { not_running, refused, io } kind = Kind::not_running;
  std::string text;  // refused: the error's message alone; io: "bridge I/O error: {}"
};

// How long a connection waits for the answer to its `hello`.
inline constexpr std::chrono::milliseconds kHelloWait{10000};

// Connects to the socket and says hello with protocol 1 and the client name. An application that
// accepts and does not answer `hello` within `hello_wait` is an io error "Morvane did not answer
// `hello` within {} s".
std::variant<BridgeConnection, ConnectError> bridge_connect(const std::filesystem::path& socket_path,
                                                            const std::string& client,
                                                            std::chrono::milliseconds hello_wait = kHelloWait);

struct RelayOptions {
  std::filesystem::path socket_path;   // the support folder's bridge.sock
  std::filesystem::path settings_dir;  // where settings.json says whether assistants may start the app
  std::chrono::milliseconds retry_every{300};
  std::chrono::milliseconds start_wait{30000};
  std::chrono::milliseconds answer_wait{120000};
  std::chrono::milliseconds hello_wait = kHelloWait;
  // Starts the application; empty: launch_app_in_background.
  std::function<Status()> launch;
};

// The options of this process: the support folder of util::app_support_dir() and the constants.
RelayOptions default_relay_options();

class BridgeRelay : public ToolRelay {
 public:
  explicit BridgeRelay(RelayOptions options) : options_(std::move(options)) {}
  ToolAnswer call(const std::string& client, const std::string& tool, const nlohmann::ordered_json& arguments) override;

 private:
  RelayOptions options_;
  // Held by the one call that starts the application and waits for it (bounded by start_wait and
  // the hello waits); the others wait for it no longer than start_wait.
  std::timed_mutex launch_lock_;
};

// Starts this executable with --background in a session of its own with its standard streams on
// /dev/null, so it outlives this process and whatever ends this process's session. Errors: "cannot
// locate the Morvane app: {}", "could not start Morvane: {}".
Status launch_app_in_background();

// The texts the assistant gets.
inline constexpr std::string_view kAccessOffText =
    "AI assistant access is turned off in Morvane. The user can turn it on in Morvane \u2192 Settings \u2192 AI assistants.";
std::string did_not_start_text(std::chrono::milliseconds wait);
std::string did_not_answer_text(std::chrono::milliseconds wait);

// `transcribe`'s paths made absolute: trimmed, "~/" expanded, relative ones joined to `cwd`, a
// shell-escaped space ("\ ") unescaped when only that form names a file; URL-like texts and
// elements that are not strings stay as they are.
void normalize_tool_paths(nlohmann::ordered_json& arguments, const std::filesystem::path& cwd,
                          const std::optional<std::filesystem::path>& home);

}  // namespace talvora_offline_lib::bridge::mcp
