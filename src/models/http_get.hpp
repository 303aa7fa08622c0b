#pragma once
// A streaming HTTPS GET (libcurl underneath) for model downloads: the caller sees the response head
// once, then the body chunk by chunk, and may stop the transfer from either callback.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::models {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  std::chrono::seconds total_timeout{3600};
  // A transfer that moves no byte for this long is given up (as a time-out), so a server that
  // stops sending does not hold a download for the whole total time limit.
  std::chrono::seconds stall_timeout{60};
  // Trusted in addition to nothing else: when set, only this certificate authority file is used.
  std::optional<std::filesystem::path> ca_file;
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
};

struct HttpResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // absent when the response states none
  std::optional<std::string> content_range;     // the Content-Range header's value
};

enum class TransportKind { timeout, resolve, connect, tls, cancelled, other };

struct TransportError {
  TransportKind kind = TransportKind::other;
  std::string message;  // the client's own text, e.g. "Couldn't connect to server: Failed to connect to ..."
};

struct HttpHandlers {
  // Called once with the final response's head, before any body byte. An error stops the transfer.
  std::function<Status(const HttpResponseHead&)> on_head;
  // Called for every piece of the body, in order. An error stops the transfer.
  std::function<Status(std::string_view)> on_body;
};

// Why a GET did not run to its end.
struct HttpFailure {
  bool from_handler = false;  // a handler's error (text in handler_error) rather than the network
  std::string handler_error;
  TransportError transport;
};

// Only https:// addresses (and redirects to them) are fetched. Redirects are followed (at most 10).
Expected<void, HttpFailure> http_get(const HttpRequest& request, const HttpHandlers& handlers);

}  // namespace talvora_offline_lib::models
