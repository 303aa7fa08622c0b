/*
 * Frames and checks the newline-delimited JSON-RPC that travels over the bridge. LineReader turns
 * a byte stream into trimmed UTF-8 lines, and write_all sends bytes out. On the server's side,
 * handle_request_line takes one line through parsing, field decoding, the version check and the
 * greeting check, and turns the outcome into one response line. The state kept between lines is
 * the connection's client name: a successful hello sets it, and until then no other method reaches
 * the handler.
 */
#include "bridge/protocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::bridge {
namespace {

using Json = nlohmann::ordered_json;
namespace json = util::json;

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Works by code points, since white space outside ASCII takes several bytes. The last one is
// encoded again just to learn how many bytes to drop. Expects valid UTF-8, which read() checks
// first.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const char32_t last = util::text::last_code_point(s);
    if (!util::text::is_white_space(last)) break;
    std::string probe;
    util::text::append_utf8(probe, last);
    s.remove_suffix(probe.size());
  }
  return s;
}

// The ranges are C0, then DEL together with C1; a plain space (0x20) is not a control.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The id stays as JSON because it is only echoed, whatever its type. An absent params leaves the
// default Value.
struct Request {
  std::string jsonrpc;
  Json id;
  std::string method;
  json::Value params;
};

Result<Request> decode_request(const json::Value& v) {
  json::RecordReader r(v, "struct Request", {"jsonrpc", "id", "method", "params"});
  Request out;
  TRY(r.required("jsonrpc", out.jsonrpc));
  const json::Value* id = TRY(r.raw("id"));
  TRY(r.required("method", out.method));
  const json::Value* params = TRY(r.raw("params"));
  TRY(r.finish());
  // Reported last, so an error in another field or from finish() is the one the client sees when
  // both apply.
  if (!id) return err(json::missing_field("id", v.end()));
  out.id = id->to_json();
  if (params) out.params = *params;
  return out;
}

struct Hello {
  std::string client;
  std::uint32_t protocol = 0;
};

Result<Hello> decode_hello(const json::Value& v) {
  json::RecordReader r(v, "struct HelloParams", {"client", "protocol"});
  Hello out;
  TRY(r.required("client", out.client));
  TRY(r.required("protocol", out.protocol));
  TRY(r.finish());
  return out;
}

}  // namespace

LineReader::Outcome LineReader::read(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Bytes before this offset are known to hold no line feed, so a long line arriving in many
  // chunks is not searched from its start each time.
  std::size_t scanned = 0;
  for (;;) {
    const auto nl = buffer_.find('\n', scanned);
    // After the end of the stream the leftover bytes form one last line; the call after that finds
    // the buffer empty and returns Eof.
    if (nl != std::string::npos || eof_) {
      if (nl == std::string::npos && buffer_.empty()) return Eof{};
      const std::size_t take = nl == std::string::npos ? buffer_.size() : nl + 1;
      // `take` counts the line feed: 4194303 bytes plus the line feed still pass, one byte more
      // fails.
      if (take > kMaxLineBytes) return Failure{std::string(kTooLargeText)};
      std::string line = buffer_.substr(0, take);
      buffer_.erase(0, take);
      // The line has already left the buffer here, so it is consumed even when it is refused.
      if (!util::is_valid_utf8(line)) return Failure{std::string(kNotUtf8Text)};
      return std::string(trim_end(line));
    }
    scanned = buffer_.size();
    // Never collect more than one byte past the longest line.
    if (buffer_.size() > kMaxLineBytes) return Failure{std::string(kTooLargeText)};

    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than a whole millisecond left counts as timed out.
      if (left.count() <= 0) return TimedOut{};
      pollfd p{fd_, POLLIN, 0};
      // Waits at most a minute per round, which also keeps the value within poll's int. A round
      // that ends early or is interrupted goes back to the top, where the time left is worked out
      // anew.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
      if (rc < 0 && errno != EINTR) return Failure{errno_text(errno)};
      if (rc <= 0) continue;
    }
    char chunk[8192];
    // With exactly kMaxLineBytes buffered this asks for one byte, enough to show that the line is
    // too long. The check above keeps the subtraction from wrapping below zero.
    const std::size_t want = std::min(sizeof chunk, kMaxLineBytes + 1 - buffer_.size());
    const ssize_t n = ::read(fd_, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{errno_text(errno)};
    }
    if (n == 0) {
      // Goes round once more instead of returning, so that an unfinished last line is still
      // delivered.
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error. send works only on sockets, so a pipe
    // or file fails with ENOTSOCK and is written with write below. Either call may take only part
    // of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return err(errno_text(errno));
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string normalize_client_name(std::string_view given) {
  // The name is shown in the activity log: nothing invisible in it, as in any text from outside.
  const std::string cleaned = util::strip_invisible_controls(given);
  std::string_view name = cleaned;
  std::string out;
  std::size_t kept = 0;
  // The limit counts the code points kept, not bytes, and dropped controls do not use it up: 70
  // characters of which 10 are controls give 60.
  while (!name.empty() && kept < 64) {
    const auto d = util::text::first_code_point(name);
    if (!is_control(d.cp)) {
      out.append(name.substr(0, d.len));
      ++kept;
    }
    name.remove_prefix(d.len);
  }
  // Trimming serves only this test; a name with other content is returned with its outer spaces.
  if (util::text::trim(out).empty()) return "unknown";
  return out;
}

// The variant makes sure that a response holds either a result or an error and not both.
std::string response_line(const Json& id, const std::variant<Json, RpcError>& answer) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  if (const auto* result = std::get_if<Json>(&answer)) {
    response["result"] = *result;
  } else {
    const auto& e = std::get<RpcError>(answer);
    Json error = Json::object();
    error["code"] = e.code;
    error["message"] = e.message;
    response["error"] = std::move(error);
  }
  return json::to_compact(response);
}

std::string handle_request_line(Connection& connection, std::string_view line, const Handler& handler) {
  auto parsed = json::parse(line);
  if (!parsed) return response_line(nullptr, RpcError{-32700, parsed.error()});
  auto request = decode_request(*parsed);
  // A line that is valid JSON but not a valid request also gets -32700 with a null id, because no
  // decoded id is at hand.
  if (!request) return response_line(nullptr, RpcError{-32700, request.error()});
  const Json& id = request->id;
  if (request->jsonrpc != "2.0") return response_line(id, RpcError{-32600, "jsonrpc must be \"2.0\""});

  if (request->method == "hello") {
    auto hello = decode_hello(request->params);
    if (!hello) return response_line(id, RpcError{-32602, fmt::format("hello: {}", hello.error())});
    // Refused before the name is recorded, so a connection not yet greeted stays that way. The
    // client may send another hello on it.
    if (hello->protocol != kBridgeProtocol) {
      return response_line(id, RpcError{-32003, fmt::format("Morvane speaks bridge protocol {}, this client speaks {}. "
                                                            "Quit and reopen Morvane so both are the same version.",
                                                            kBridgeProtocol, hello->protocol)});
    }
    // A later successful hello replaces the name, and the calls after it run under the new one.
    connection.client = normalize_client_name(hello->client);
    Json result = Json::object();
    result["protocol"] = kBridgeProtocol;
    return response_line(id, result);
  }
  if (!connection.client) return response_line(id, RpcError{-32002, "send `hello` first"});
  // Runs the handler on the calling thread, so the next line of this connection waits until it
  // returns.
  return response_line(id, handler(*connection.client, request->method, request->params));
}

}  // namespace talvora_offline_lib::bridge
