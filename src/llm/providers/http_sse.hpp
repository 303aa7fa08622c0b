#pragma once
// What the three remote providers share: one HTTP request per operation over libcurl with a total
// time-out, a limit on the wait for the server's first byte and no retries, the endpoint and error texts, and the reading of a server-sent-event body
// into payloads that each provider turns into stream items.
//
//   RemoteHttp http(config.total_timeout);
//   HttpCall call = HttpCall::post(endpoint(base, "/chat/completions"), body, key);
//   auto whole = http.fetch(call, cancel);                  // complete
//   auto done = http.stream(call, sender, cancel, map, on);  // stream
//
// Safety rules held for every request: redirects are never followed (a 3xx answer is an error, so a
// key never travels to another host); only http and https are spoken; a key goes over plain http
// only to a loopback host (127.0.0.0/8, ::1, localhost); error texts carry at most
// kErrorBodyExcerptBytes of a response body and never the key itself.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/provider.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::llm::providers {

// The longest piece of a response body that goes into an error text.
inline constexpr std::size_t kErrorBodyExcerptBytes = 500;
// The longest body read whole (answers of `complete`, error bodies); a longer one is an error.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;
// The longest server-sent event; a server that never ends its event cannot grow the buffer further.
inline constexpr std::size_t kMaxEventBytes = 8u << 20;

// How long a request waits for the first byte of the server's answer (from the start of the
// connect) before it ends with "timeout: the language model server did not answer within N s": a
// server that takes the connection and never says a word is not a slow generation. A connection
// test's server answers at once; a stream's head comes once the server starts generating, after a
// local server may have loaded its model. A whole answer's first byte comes only with the whole
// generation, so its first-byte limit is the total time-out.
inline constexpr std::chrono::seconds kProbeFirstByteLimit{10};
inline constexpr std::chrono::seconds kStreamFirstByteLimit{60};
// When above 0, every first-byte limit in milliseconds (whole answers' included), for tests that
// must not wait tens of seconds for a silent server.
inline std::atomic<std::int64_t> first_byte_limit_override_ms{0};

// The base URL without any trailing "/", followed by `path` ("/models").
std::string endpoint(std::string_view base_url, std::string_view path);

// Every byte except A-Z a-z 0-9 - . _ ~ as %XX: a name that becomes one path segment.
std::string percent_encode_segment(std::string_view text);

// True for localhost, 127.0.0.0/8 and ::1 (the host as a URL gives it, IPv6 in brackets or not).
bool is_loopback_host(std::string_view host);

// "401 Unauthorized"; "599 <unknown status code>" for a number without a standard phrase.
std::string status_line(long status);

// `text` with every occurrence of `secret` (when it is at least 4 bytes) replaced by "[redacted]",
// URLs' credentials and queries redacted, and cut to kErrorBodyExcerptBytes (on a character
// boundary, "…" marking the cut). Invalid UTF-8 becomes U+FFFD.
std::string error_excerpt(std::string_view text, std::string_view secret);

// Auth "{status}: {body}" for 401 and 403, Backend "HTTP {status}: {body}" otherwise; the body as
// error_excerpt gives it.
LlmError map_http_status_error(long status, std::string_view body, std::string_view secret);

// One request. `secret` is the API key the headers carry (empty when none): it decides whether plain
// http is allowed and is scrubbed from every error text.
struct HttpCall {
  bool post = false;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type is added for a body
  std::string body;
  std::string secret;

  static HttpCall get(std::string url, std::string secret) {
    return {false, std::move(url), {}, {}, std::move(secret)};
  }
  static HttpCall post_json(std::string url, std::string body, std::string secret) {
    return {true, std::move(url), {}, std::move(body), std::move(secret)};
  }
};

// A response read to its end.
struct HttpWhole {
  long status = 0;
  std::string body;  // invalid UTF-8 replaced by U+FFFD
};

// The answer of a connection probe: the status, when the headers came, and the body of a status
// outside 200 to 299 (a 2xx body is never read).
struct HttpProbe {
  long status = 0;
  std::chrono::steady_clock::time_point headers_at;
  std::string body;
};

// Splits a byte stream into server-sent-event payloads. Bytes are decoded as one UTF-8 stream: a
// character cut by a chunk boundary is held back until its rest arrives, invalid sequences become
// U+FFFD. Line ends LF, CRLF and a lone CR are all one line end; a blank line closes an event; each
// "data:" line of an event is one payload (trimmed; empty ones skipped); other lines are ignored.
// Text after the last blank line when the body ends is discarded.
class SseDecoder {
 public:
  enum class Verdict { Continue, Stop };
  using PayloadFn = std::function<Verdict(std::string_view payload)>;

  // Feeds one chunk; calls `on_payload` for each payload completed by it, in order, and stops at the
  // first Stop (returning Stop). An event over kMaxEventBytes gives an error.
  LlmResult<Verdict> feed(std::string_view bytes, const PayloadFn& on_payload);

 private:
  Verdict drain_events(const PayloadFn& on_payload);

  std::string utf8_tail_;  // the start of a character whose rest has not arrived
  std::string text_;       // decoded text, line ends already turned into LF
  bool after_cr_ = false;  // the last byte seen was a CR (an LF right after it belongs to it)
};

// What a provider makes of one stream payload.
struct SseStep {
  enum class Kind { Continue, Finish, Fail };
  Kind kind = Kind::Continue;
  std::string delta;             // Continue: text to send (empty: nothing)
  std::optional<LlmError> error;  // Fail

  static SseStep next(std::string delta = {}) { return {Kind::Continue, std::move(delta), std::nullopt}; }
  static SseStep finish() { return {Kind::Finish, {}, std::nullopt}; }
  static SseStep fail(LlmError e) { return {Kind::Fail, {}, std::move(e)}; }
};

using StatusErrorFn = std::function<LlmError(long status, std::string_view body)>;
using PayloadStepFn = std::function<SseStep(std::string_view payload)>;

// The remote HTTP client of one provider. Stateless between calls; safe from any number of threads.
class RemoteHttp {
 public:
  explicit RemoteHttp(std::chrono::milliseconds total_timeout) : total_timeout_(total_timeout) {}

  // Sends the request and reads the whole body. Errors: Network (transport, refused key, time-out),
  // Cancelled.
  LlmResult<HttpWhole> fetch(const HttpCall& call, const util::runtime::CancellationToken& cancel) const;

  // Sends the request and stops at the headers of a 2xx answer; any other answer's body is read.
  LlmResult<HttpProbe> probe(const HttpCall& call, const util::runtime::CancellationToken& cancel) const;

  // The shared stream algorithm: a status outside 200 to 299 becomes `map_status`'s error (sent as
  // one error item, then returned); otherwise every payload goes through `on_payload`, non-empty
  // deltas are sent and counted in bytes, Finish or the end of the body sends the done item. A Fail
  // step sends its error as an error item and stops reading. A body that ends without a single
  // payload is an InvalidResponse error. A receiver that goes away stops the transfer (Cancelled);
  // so does `cancel`. A transport failure returns Network without any further item.
  LlmResult<void> stream(const HttpCall& call, const TokenSender& sender,
                         const util::runtime::CancellationToken& cancel, const StatusErrorFn& map_status,
                         const PayloadStepFn& on_payload) const;

  std::chrono::milliseconds total_timeout() const { return total_timeout_; }

 private:
  std::chrono::milliseconds total_timeout_;
};

// The id, model and latency of a successful probe, or the mapped error of a failed one: the shape of
// every remote provider's test_connection.
LlmResult<ProviderTestReport> run_connection_test(const RemoteHttp& http, const HttpCall& call,
                                                  std::string_view provider_id, const std::string& model,
                                                  const StatusErrorFn& map_status,
                                                  const util::runtime::CancellationToken& cancel);

}  // namespace talvora_offline_lib::llm::providers
