/*
 * Passes an assistant's tool call to the Morvane application over a Unix socket, as JSON-RPC with
 * one line per message. BridgeRelay::call opens a new connection for each call; bridge_connect has
 * to complete the hello exchange before the tool request is sent. If nothing serves the socket and
 * the saved settings allow it, the application is started and the connection retried until a time
 * limit. Failures on the way come back as a ToolAnswer marked as an error, with text for the
 * assistant. Making relative file paths absolute is a separate step, done by normalize_tool_paths.
 */
#include "bridge/mcp/relay.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "assistant/tools.hpp"
#include "library/browser_host.hpp"
#include "settings/settings_state.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::bridge::mcp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

ToolAnswer failure(std::string text) { return {std::move(text), true}; }

// Matches exactly the two characters that normalize_tool_paths cuts off. A lone ~ or a form like
// ~name/ does not match.
bool starts_with_home(std::string_view t) { return t.size() > 1 && (t.starts_with("~/") || t.starts_with("~\\")); }

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty: it would be found at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// rpc is set when the application itself answered with an error; for failures of the connection or
// of reading the reply, only io holds text.
std::string BridgeConnection::CallError::text() const {
  if (rpc) return fmt::format("{} (code {})", rpc->message, rpc->code);
  return fmt::format("bridge I/O error: {}", io);
}

// Sends one request and takes the next line as its reply, so calls on one connection must not
// overlap. The deadline is handed to the read; without one, the read gets no time limit from here.
std::variant<Json, BridgeConnection::CallError> BridgeConnection::call(std::string_view method, const Json& params,
                                                                       std::optional<Clock::time_point> deadline) {
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = ++counter_;
  request["method"] = method;
  request["params"] = params;
  std::string line = util::json::to_compact(request);
  // The newline ends the message. JSON escapes line breaks inside strings, so compact text has
  // none of its own.
  line.push_back('\n');
  if (auto written = write_all(fd_.get(), line); !written) return CallError{std::nullopt, written.error()};

  auto outcome = reader_.read(deadline);
  if (std::holds_alternative<LineReader::TimedOut>(outcome)) return CallError{std::nullopt, "timed out", true};
  if (std::holds_alternative<LineReader::Eof>(outcome)) return CallError{std::nullopt, "Morvane closed the connection"};
  if (const auto* f = std::get_if<LineReader::Failure>(&outcome)) return CallError{std::nullopt, f->text};

  auto parsed = util::json::parse(std::get<std::string>(outcome));
  if (!parsed) return CallError{std::nullopt, parsed.error()};
  util::json::RecordReader r(*parsed, "struct Response", {"jsonrpc", "id", "result", "error"});
  std::string jsonrpc;
  util::json::Value id;
  const util::json::Value* result = nullptr;
  const util::json::Value* error = nullptr;
  // TRY leaves the enclosing function with a Status, which call itself does not return; the lambda
  // gives it one to return from.
  auto read = [&]() -> Status {
    TRY(r.required("jsonrpc", jsonrpc));
    TRY(r.required("id", id));
    result = TRY(r.raw("result"));
    error = TRY(r.raw("error"));
    return r.finish();
  };
  if (auto st = read(); !st) return CallError{std::nullopt, st.error()};
  // An error member is looked at first, so it wins over a result that came along with it.
  if (error) {
    util::json::RecordReader e(*error, "struct RpcError", {"code", "message"});
    RpcError rpc;
    std::int64_t code = 0;
    auto read_error = [&]() -> Status {
      TRY(e.required("code", code));
      TRY(e.required("message", rpc.message));
      return e.finish();
    };
    if (auto st = read_error(); !st) return CallError{std::nullopt, st.error()};
    rpc.code = static_cast<int>(code);
    return CallError{rpc, {}};
  }
  // A reply with neither result nor error counts as a null result, not as a failure.
  return result ? result->to_json() : Json(nullptr);
}

// The kind of error steers the caller: whatever fails up to connect() is not_running, the one kind
// for which BridgeRelay::call starts the application. Once connected, an error reply to hello is
// refused, and a timeout or broken exchange is io.
std::variant<BridgeConnection, ConnectError> bridge_connect(const fs::path& socket_path, const std::string& client,
                                                            std::chrono::milliseconds hello_wait) {
  const std::string& native = socket_path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the closing zero, which the zeroed struct supplies. Linux has 108
  // bytes here, so a path may be 107 long.
  if (native.size() >= sizeof addr.sun_path) return ConnectError{ConnectError::Kind::not_running, "socket path too long"};
  std::memcpy(addr.sun_path, native.data(), native.size());
  // Close-on-exec keeps the socket out of an application started meanwhile by another thread.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ConnectError{ConnectError::Kind::not_running, errno_text(errno)};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return ConnectError{ConnectError::Kind::not_running, errno_text(errno)};

  BridgeConnection connection(std::move(fd));
  Json params = Json::object();
  params["client"] = client;
  params["protocol"] = kBridgeProtocol;
  auto hello = connection.call("hello", params, Clock::now() + hello_wait);
  if (auto* e = std::get_if<BridgeConnection::CallError>(&hello)) {
    if (e->rpc) return ConnectError{ConnectError::Kind::refused, e->rpc->message};
    if (e->timed_out)
      return ConnectError{ConnectError::Kind::io,
                          fmt::format("Morvane did not answer `hello` within {} s", hello_wait.count() / 1000.0)};
    return ConnectError{ConnectError::Kind::io, e->text()};
  }
  return connection;
}

RelayOptions default_relay_options() {
  RelayOptions o;
  o.settings_dir = util::app_support_dir();
  o.socket_path = o.settings_dir / kSocketFileName;
  return o;
}

// Whole seconds, rounded down: 20500 ms reads as 20 s.
std::string did_not_start_text(std::chrono::milliseconds wait) {
  return fmt::format("Morvane did not start within {} s. Ask the user to open Talvora Morvane, then try again.",
                     wait.count() / 1000);
}

// The application may still finish the call after we stop waiting: the assistant is told so, and how
// to see whether it did, so it does not repeat a write blindly.
std::string did_not_answer_text(std::chrono::milliseconds wait) {
  return fmt::format(
      "Morvane did not answer within {} s; it may still be loading a model, and the call may still finish there. "
      "Before repeating it, check whether it took effect: review_transcript or get_meeting show the result.",
      wait.count() / 1000);
}

// Starts this same executable with another argument. Success means only that the process was
// started, so the caller must still wait for the socket.
Status launch_app_in_background() {
  auto exe = TRY_CTX(library::current_executable(), "cannot locate the Morvane app");
  util::ProcessCommand cmd{.program = exe.string(), .args = {"--background"}};
  TRY_CTX(util::spawn_detached(cmd), "could not start Morvane");
  return {};
}

ToolAnswer BridgeRelay::call(const std::string& client, const std::string& tool, const Json& arguments) {
  auto connected = bridge_connect(options_.socket_path, client, options_.hello_wait);
  if (auto* e = std::get_if<ConnectError>(&connected)) {
    // Something did answer the connection, so starting the application would not help.
    if (e->kind != ConnectError::Kind::not_running) return failure(e->text);
    // Nobody serves the socket: start the application only when the saved settings allow assistants.
    if (!settings::load_boot_settings(options_.settings_dir).assistant_access.enabled)
      return failure(std::string(kAccessOffText));

    // Another call may be starting the application: waited for no longer than a start may take.
    std::unique_lock hold(launch_lock_, std::defer_lock);
    if (!hold.try_lock_for(options_.start_wait)) return failure(did_not_start_text(options_.start_wait));
    // Tried again under the lock, since the call that held it may just have started the
    // application; a second launch is then avoided. The assignment replaces the error that e
    // points to, so e must not be used from here on.
    connected = bridge_connect(options_.socket_path, client, options_.hello_wait);
    if (auto* again = std::get_if<ConnectError>(&connected); again && again->kind != ConnectError::Kind::not_running)
      return failure(again->text);
    if (std::holds_alternative<ConnectError>(connected)) {
      const Status launched = options_.launch ? options_.launch() : launch_app_in_background();
      if (!launched) return failure(launched.error());
      const auto deadline = Clock::now() + options_.start_wait;
      for (;;) {
        std::this_thread::sleep_for(options_.retry_every);
        connected = bridge_connect(options_.socket_path, client, options_.hello_wait);
        const auto* again = std::get_if<ConnectError>(&connected);
        if (!again) break;
        if (again->kind != ConnectError::Kind::not_running) return failure(again->text);
        // Checked after an attempt, so even a very short start_wait gets one try after the launch.
        if (Clock::now() >= deadline) return failure(did_not_start_text(options_.start_wait));
      }
    }
  }

  // Every path without a connection has returned by now. The launch lock is already released, so a
  // slow tool does not hold up other calls.
  auto& connection = std::get<BridgeConnection>(connected);
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = arguments;
  auto answer = connection.call("assistant.call_tool", params, Clock::now() + options_.answer_wait);
  if (auto* e = std::get_if<BridgeConnection::CallError>(&answer)) {
    if (e->timed_out) return failure(did_not_answer_text(options_.answer_wait));
    return failure(fmt::format("Morvane bridge error: {}", e->text()));
  }
  const Json& result = std::get<Json>(answer);
  ToolAnswer out;
  // Stays true unless the reply holds a boolean is_error, so a malformed reply is not taken for
  // success. A null result gives an error with empty text.
  out.is_error = true;
  if (result.is_object()) {
    if (auto it = result.find("text"); it != result.end() && it->is_string()) out.text = it->get<std::string>();
    if (auto it = result.find("is_error"); it != result.end() && it->is_boolean()) out.is_error = it->get<bool>();
  }
  return out;
}

// Rewrites the paths array in place and leaves other arguments and non-string elements alone. With
// cwd /work, " a.mp3 " becomes /work/a.mp3; empty text and URLs are only trimmed.
void normalize_tool_paths(Json& arguments, const fs::path& cwd, const std::optional<fs::path>& home) {
  if (!arguments.is_object()) return;
  auto paths = arguments.find("paths");
  if (paths == arguments.end() || !paths->is_array()) return;
  for (auto& element : *paths) {
    if (!element.is_string()) continue;
    const std::string t(util::text::trim(element.get_ref<const std::string&>()));
    if (t.empty() || assistant::is_url_like(t)) {
      element = t;
      continue;
    }
    fs::path p = t;
    // The slash is cut off along with the ~, because joining an absolute path would discard home.
    // With no home known, ~/a.mp3 is treated as relative to cwd.
    if (starts_with_home(t) && home) p = *home / t.substr(2);
    if (p.empty() || !p.native().starts_with('/')) p = cwd / p;
    std::error_code ec;
    // symlink_status does not follow a link, so a link whose target is gone still counts as
    // present.
    if (fs::exists(fs::symlink_status(p, ec))) {
      element = util::text::lossy_path_text(p);
      continue;
    }
    const fs::path q = replace_all(p.string(), "\\ ", " ");
    element = util::text::lossy_path_text(fs::exists(fs::symlink_status(q, ec)) ? q : p);
  }
}

}  // namespace talvora_offline_lib::bridge::mcp
