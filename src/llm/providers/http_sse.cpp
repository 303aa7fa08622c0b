/*
 * Runs the HTTP requests of the remote providers through libcurl and turns streamed answers into
 * token events. RemoteHttp offers a whole fetch, a probe that stops at a good status, and a
 * stream; all three build Handlers and pass them to perform, which checks the destination before
 * anything is sent. The libcurl callbacks share one Transfer, which records why a transfer ended.
 * In a stream, body bytes go through SseDecoder to the provider's payload function, whose step
 * sends text, finishes or fails. Error texts pass through error_excerpt, which removes the key and
 * shortens them.
 */
#include "llm/providers/http_sse.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include "util/curl_handles.hpp"
#include "util/redact_url.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::llm::providers {
namespace {

using util::runtime::CancellationToken;

using util::curl_global_init_once;
using EasyDeleter = util::CurlEasyDeleter;
using SlistDeleter = util::CurlSlistDeleter;
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get must be released with curl_free, not with free or delete.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Gives a text for any number, so status_line stays complete: 599 becomes "599 <unknown status
// code>".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// The longest prefix of `text` of at most `limit` bytes that does not cut a character.
std::string_view cut_on_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out; while it is a continuation byte the cut would split a
  // character. For 61 C3 A9 with limit 2, byte 2 is A9, so the cut moves back to 1 and only "a"
  // stays.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string scrub_secret(std::string text, std::string_view secret) {
  // An empty secret would match at every position and the loop below would never end; a very short
  // one would blot out ordinary text.
  if (secret.size() < 4) return text;
  constexpr std::string_view kMark = "[redacted]";
  // The search resumes behind the mark, so a secret that is itself part of the mark, such as
  // "redacted", is not found in it again and again.
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kMark.size())) {
    text.replace(pos, secret.size(), kMark);
  }
  return text;
}

// A line break in a value would start a new header line, so a key pasted with its newline is
// refused. Tab and bytes from 0x80 up are allowed.
bool is_valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Reads the scheme and host of a URL, and refuses what must not be sent: anything but http and
// https, and a key over plain http to a host that is not this machine. True when the host is this
// machine.
Result<bool> check_destination(const HttpCall& call) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, call.url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  char* scheme_raw = nullptr;
  char* host_raw = nullptr;
  // libcurl allocates both strings and the holders free them. If a part cannot be read its pointer
  // stays null and becomes "", and an empty scheme is refused below.
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_raw, 0);
  std::unique_ptr<char, CurlFree> scheme_hold(scheme_raw);
  curl_url_get(url.get(), CURLUPART_HOST, &host_raw, 0);
  std::unique_ptr<char, CurlFree> host_hold(host_raw);
  const std::string scheme = scheme_raw ? scheme_raw : "";
  const std::string host = host_raw ? host_raw : "";
  if (!util::text::iequals_ascii(scheme, "https") && !util::text::iequals_ascii(scheme, "http")) {
    return std::unexpected(fmt::format("unsupported URL scheme `{}`: only http and https are used", scheme));
  }
  // The rule depends on the secret: without a key, plain http is allowed to any host.
  if (!call.secret.empty() && util::text::iequals_ascii(scheme, "http") && !is_loopback_host(host)) {
    return std::unexpected(fmt::format(
        "refusing to send the API key over plain http to {}: use an https address (plain http is "
        "allowed only to this machine)",
        host));
  }
  // The message names the header but not its value, which may be the key.
  for (const auto& [name, value] : call.headers) {
    if (!is_valid_header_value(value)) return std::unexpected(fmt::format("invalid value for header {}", name));
  }
  return is_loopback_host(host);
}

// The code gives the general text and the error buffer adds the details when it is not empty. The
// joined text is redacted before a prefix is put in front.
LlmError map_transport_error(CURLcode code, const char* detail, std::string_view secret) {
  std::string description = curl_easy_strerror(code);
  if (detail && detail[0] != '\0') description = fmt::format("{}: {}", description, detail);
  description = error_excerpt(description, secret);
  if (code == CURLE_OPERATION_TIMEDOUT) return LlmError::network(fmt::format("timeout: {}", description));
  if (code == CURLE_COULDNT_CONNECT) return LlmError::network(fmt::format("connect: {}", description));
  return LlmError::network(std::move(description));
}

// What a caller of perform wants to be told. An empty function is skipped, and a stop asked for
// here is not an error for perform.
struct Handlers {
  std::function<bool(long status)> on_head;           // false: stop the transfer
  std::function<bool(std::string_view)> on_body;      // false: stop the transfer
  std::function<bool()> should_abort;                 // polled while the transfer waits
};

// Stopped means that a handler ended the transfer on purpose; the caller knows why from its own
// captured variables.
enum class Ending { Completed, Stopped };

// State shared with the libcurl callbacks of one transfer.
struct Transfer {
  // Needed by on_header to ask for the status while the transfer is still running.
  CURL* curl = nullptr;
  const Handlers* handlers = nullptr;
  const CancellationToken* cancel = nullptr;
  std::chrono::steady_clock::time_point silent_after;  // no byte by then: the server is silent
  // Set by any header or body byte, and from then on the silence check is off; a later pause is
  // bounded only by the total timeout.
  bool byte_seen = false;
  bool head_seen = false;
  // A stop by a handler and a real failure both reach perform as a libcurl error; this flag tells
  // them apart.
  bool stopped = false;
  bool silent = false;
};

// Whole has no shorter limit of its own, since a server may send nothing until the full answer is
// generated.
enum class Wait { Probe, Stream, Whole };

std::chrono::milliseconds first_byte_limit(Wait wait, std::chrono::milliseconds total_timeout) {
  // A positive override replaces the limit for all three kinds of wait, even beyond the total
  // timeout; zero or less means no override.
  if (const std::int64_t ms = first_byte_limit_override_ms.load(); ms > 0) return std::chrono::milliseconds(ms);
  switch (wait) {
    // The smaller value wins, so with a total of 5 s no first-byte limit is longer than 5 s.
    case Wait::Probe: return std::min<std::chrono::milliseconds>(kProbeFirstByteLimit, total_timeout);
    case Wait::Stream: return std::min<std::chrono::milliseconds>(kStreamFirstByteLimit, total_timeout);
    case Wait::Whole: break;
  }
  return total_timeout;
}

// The `g` format drops needless zeros: 1500 ms reads "1.5 s" and 10000 ms reads "10 s".
LlmError silent_server_error(std::chrono::milliseconds limit) {
  return LlmError::network(fmt::format("timeout: the language model server did not answer within {:g} s",
                                       static_cast<double>(limit.count()) / 1000.0));
}

// libcurl calls this once per header line. The blank line ends the head, and only then is the
// status passed to on_head, so the handler hears it once and before any body byte.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->byte_seen = true;
  if (t->head_seen) return n;  // trailers
  const std::string_view line(data, n);
  if (!util::text::trim_ascii(line).empty()) return n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim answer: the real one follows
  t->head_seen = true;
  // Returning a count other than `n` makes libcurl abort; `stopped` must be set first so that
  // perform does not take it for a failure.
  if (t->handlers->on_head && !t->handlers->on_head(status)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->byte_seen = true;
  // Leaves `stopped` unset on purpose: perform then sees an error code, finds the token cancelled
  // and reports a cancellation.
  if (t->cancel->is_cancelled()) return 0;
  if (t->handlers->on_body && !t->handlers->on_body(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

// libcurl calls this regularly, also while no data moves, so cancellation, silence and a departed
// reader are noticed during a wait. A nonzero result aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel->is_cancelled()) return 1;
  if (!t->byte_seen && std::chrono::steady_clock::now() >= t->silent_after) {
    t->silent = true;
    return 1;
  }
  if (t->handlers->should_abort && t->handlers->should_abort()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

// One request, never retried; it ends when no byte of the answer has come `first_byte` after its
// start.
LlmResult<Ending> perform(const HttpCall& call, std::chrono::milliseconds total_timeout,
                          std::chrono::milliseconds first_byte, const CancellationToken& cancel,
                          const Handlers& handlers) {
  // Comes before anything touches the network. The value inside tells whether the host is this
  // machine and decides about the proxy below.
  const auto loopback = check_destination(call);
  if (!loopback) return std::unexpected(LlmError::network(error_excerpt(loopback.error(), call.secret)));
  if (cancel.is_cancelled()) return std::unexpected(LlmError::cancelled());
  curl_global_init_once();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  // Without a handle no request can be made at all: a broken installation, not a runtime condition.
  if (!curl) return std::unexpected(LlmError::network("build http client: libcurl could not create a handle"));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append returns the same head once the list has an entry. Ownership is therefore
  // released before the reset, which would otherwise free the list it is about to hold. On failure
  // the old list stays owned.
  auto add_header = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool headers_ok = true;
  for (const auto& [name, value] : call.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    headers_ok = headers_ok && add_header(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  if (call.post) headers_ok = headers_ok && add_header("Content-Type: application/json");
  headers_ok = headers_ok && add_header("Expect:");  // no 100-continue round trip before the body
  if (!headers_ok) return std::unexpected(LlmError::network("out of memory"));

  Transfer t;
  t.curl = curl.get();
  t.handlers = &handlers;
  t.cancel = &cancel;
  // Counted from here, so name lookup, connecting and the TLS handshake all use up the first-byte
  // limit.
  t.silent_after = std::chrono::steady_clock::now() + first_byte;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  // Holds libcurl itself to the same two schemes that check_destination accepts.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would carry the key to whatever host the answer names: never followed.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // This machine is always reached directly, whatever proxy the environment names.
  if (*loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "talvora-offline/" TALVORA_VERSION);
  // libcurl keeps only the pointer, so `headers` has to live until the transfer is over.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Limits the whole transfer, including the time spent reading a long stream.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (call.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets libcurl send the body without looking for a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    // The body is not copied; `call` must stay alive and unchanged until curl_easy_perform
    // returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // The progress callback is off by default, and without this line neither cancellation nor
  // silence would be noticed during a wait.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(c);
  // Tested before the code, because a stop by a handler makes curl_easy_perform return an error.
  if (t.stopped) return Ending::Stopped;
  if (code != CURLE_OK) {
    // Cancellation goes first, since an abort it caused shows up as an ordinary write or callback
    // error.
    if (cancel.is_cancelled()) return std::unexpected(LlmError::cancelled());
    if (t.silent) return std::unexpected(silent_server_error(first_byte));
    return std::unexpected(map_transport_error(code, error_buffer, call.secret));
  }
  // If the transfer ended well without on_header seeing the end of a head, the handler is still
  // told the status once.
  if (!t.head_seen) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.head_seen = true;
    if (handlers.on_head && !handlers.on_head(status)) return Ending::Stopped;
  }
  return Ending::Completed;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Appends up to the body cap; false once the cap is reached.
bool append_capped(std::string& body, std::string_view bytes) {
  // The inner min keeps the subtraction from wrapping. With 10 bytes of room, a chunk of 15 adds
  // 10 and returns false, while a chunk of exactly 10 fits and returns true.
  const std::size_t room = kMaxBodyBytes - std::min(body.size(), kMaxBodyBytes);
  body.append(bytes.substr(0, room));
  return bytes.size() <= room;
}

}  // namespace

// `path` has to bring its own leading slash. A base ending in "/v1/" with "/models" gives
// "/v1/models", without a double slash.
std::string endpoint(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("{}{}", base_url, path);
}

std::string percent_encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that bytes from 0x80 up format as two hex digits: "é" becomes "%C3%A9" and
  // "/" becomes "%2F".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Decides by the text alone and makes no name lookup. Both the rule on keys over plain http and
// the proxy bypass rest on it, so a wrong true would let a key leave unencrypted.
bool is_loopback_host(std::string_view host) {
  // IPv6 hosts come in brackets in a URL, so "[::1]" is compared as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // One trailing dot marks a fully qualified name; "localhost." is still this machine.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (util::text::iequals_ascii(host, "localhost")) return true;
  if (host == "::1" || util::text::iequals_ascii(host, "0:0:0:0:0:0:0:1")) return true;
  // Dotted IPv4 with four decimal parts of at most 255, the first 127.
  std::array<unsigned, 4> parts{};
  std::size_t part = 0;
  const char* p = host.data();
  const char* end = host.data() + host.size();
  while (part < 4) {
    auto [next, ec] = std::from_chars(p, end, parts[part]);
    // Refuses an empty part, a value above 255 and more than three digits, so "0127" is no valid
    // part.
    if (ec != std::errc() || next == p || parts[part] > 255 || next - p > 3) return false;
    p = next;
    ++part;
    // A dot is required after the first three parts only. The short form "127.1" fails here, as
    // its text ends after the second part.
    if (part < 4) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  // Anything behind the fourth part makes it a name and not an address, even if it begins with
  // 127.
  return p == end && parts[0] == 127;
}

std::string status_line(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string error_excerpt(std::string_view text, std::string_view secret) {
  // The order matters: the key is replaced in the full text before the cut, because a key lying
  // across the limit would otherwise leave its first half behind.
  std::string clean = util::redact_urls_in(scrub_secret(util::text::utf8_lossy(text), secret));
  if (clean.size() <= kErrorBodyExcerptBytes) return clean;
  // The limit applies to the text before the ellipsis, so the result may be slightly longer than
  // kErrorBodyExcerptBytes.
  std::string out(cut_on_char_boundary(clean, kErrorBodyExcerptBytes));
  out += "…";
  return out;
}

// 401 and 403 become auth errors, which callers can tell from a failing server; other statuses
// become backend errors with "HTTP" in front, as in "HTTP 503 Service Unavailable: ...".
LlmError map_http_status_error(long status, std::string_view body, std::string_view secret) {
  const std::string excerpt = error_excerpt(body, secret);
  if (status == 401 || status == 403) return LlmError::auth(fmt::format("{}: {}", status_line(status), excerpt));
  return LlmError::backend(fmt::format("HTTP {}: {}", status_line(status), excerpt));
}

// ---- SseDecoder

LlmResult<SseDecoder::Verdict> SseDecoder::feed(std::string_view bytes, const PayloadFn& on_payload) {
  std::string joined;
  // Puts the held-back bytes in front of the new ones. `bytes` then points into `joined`, which is
  // declared outside this block so that it lives to the end of the call.
  if (!utf8_tail_.empty()) {
    joined = std::move(utf8_tail_);
    joined.append(bytes);
    utf8_tail_.clear();
    bytes = joined;
  }
  // Hold back a character whose last bytes are still on the way.
  std::size_t keep = bytes.size();
  // Three steps suffice, as a UTF-8 character has at most four bytes. If a chunk ends in E2 82,
  // the start of "€", the first step passes 82, the second finds E2, and both bytes wait for the
  // AC of the next chunk.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    if (b >= 0xC0 && util::text::is_incomplete_sequence(bytes.substr(bytes.size() - back))) keep = bytes.size() - back;
    break;
  }
  utf8_tail_.assign(bytes.substr(keep));
  const std::string decoded = util::text::utf8_lossy(bytes.substr(0, keep));

  text_.reserve(text_.size() + decoded.size());
  for (char c : decoded) {
    // Turns CR LF and a lone CR into one newline. The flag is a member because a chunk may end
    // between CR and LF; without it the LF would count as a blank line and split an event.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r') {
      text_.push_back('\n');
      after_cr_ = true;
    } else {
      text_.push_back(c);
    }
  }
  if (drain_events(on_payload) == Verdict::Stop) return Verdict::Stop;
  // Checked after the complete events are gone, so it limits only the unfinished rest, and a
  // server that never sends a blank line cannot fill the memory.
  if (text_.size() > kMaxEventBytes) {
    return std::unexpected(LlmError::invalid_response(
        fmt::format("server-sent event longer than {} bytes", kMaxEventBytes)));
  }
  return Verdict::Continue;
}

// Hands over the data lines of complete events and leaves the unfinished rest in text_ for the
// next feed. Each data line is a payload of its own.
SseDecoder::Verdict SseDecoder::drain_events(const PayloadFn& on_payload) {
  std::size_t start = 0;
  for (std::size_t blank = text_.find("\n\n"); blank != std::string::npos; blank = text_.find("\n\n", start)) {
    // Keeps the first of the two newlines, so that each line in the event has an end to find. In
    // "data: a\n\ndata: b" blank is 7, the event is the first 8 characters, start becomes 9 and
    // "data: b" stays for later.
    const std::string_view event = std::string_view(text_).substr(start, blank + 1 - start);
    start = blank + 2;
    std::size_t line_start = 0;
    while (line_start < event.size()) {
      const std::size_t line_end = event.find('\n', line_start);
      const std::string_view line = event.substr(line_start, line_end - line_start);
      line_start = line_end + 1;
      // Other fields and comment lines, such as "event:" or a keep-alive, are skipped.
      if (!line.starts_with("data:")) continue;
      const std::string_view payload = util::text::trim_ascii(line.substr(5));
      if (payload.empty()) continue;
      // The payload points into text_ and is good only during this call. Lines of the same event
      // after a stop are not delivered.
      if (on_payload(payload) == Verdict::Stop) {
        text_.erase(0, start);
        return Verdict::Stop;
      }
    }
  }
  // Erasing once after the loop avoids moving the rest of the text for each event.
  text_.erase(0, start);
  return Verdict::Continue;
}

// ---- RemoteHttp

LlmResult<HttpWhole> RemoteHttp::fetch(const HttpCall& call, const CancellationToken& cancel) const {
  HttpWhole whole;
  bool too_long = false;
  Handlers handlers;
  handlers.on_head = [&](long status) {
    whole.status = status;
    return true;
  };
  // A body over the cap stops the transfer, and too_long lets the code below report that instead
  // of a cut-off answer.
  handlers.on_body = [&](std::string_view bytes) {
    too_long = !append_capped(whole.body, bytes);
    return !too_long;
  };
  if (auto ending = perform(call, total_timeout_, first_byte_limit(Wait::Whole, total_timeout_), cancel, handlers); !ending)
    return std::unexpected(ending.error());
  if (too_long) {
    return std::unexpected(LlmError::invalid_response(fmt::format("response body longer than {} bytes", kMaxBodyBytes)));
  }
  // Done on the whole body, so a character split between two chunks is not damaged.
  whole.body = util::text::utf8_lossy(whole.body);
  return whole;
}

LlmResult<HttpProbe> RemoteHttp::probe(const HttpCall& call, const CancellationToken& cancel) const {
  HttpProbe probe;
  Handlers handlers;
  handlers.on_head = [&](long status) {
    probe.status = status;
    probe.headers_at = std::chrono::steady_clock::now();
    // The head alone proves that address and key work, so a good answer ends the transfer here.
    // Only an error body is read, for its message.
    return !is_success(status);  // a 2xx body is never read
  };
  handlers.on_body = [&](std::string_view bytes) { return append_capped(probe.body, bytes); };
  if (auto ending = perform(call, total_timeout_, first_byte_limit(Wait::Probe, total_timeout_), cancel, handlers);
      !ending) {
    // An error answer whose body cannot be read is still that error answer, with an empty body.
    if (ending.error().kind() != LlmError::Kind::Network || probe.status == 0 || is_success(probe.status)) {
      return std::unexpected(ending.error());
    }
    // Drops a partly received body, so the error text does not show a fragment.
    probe.body.clear();
  }
  probe.body = util::text::utf8_lossy(probe.body);
  return probe;
}

// The handlers only record what happened; the result is chosen after perform returns. Apart from
// transport failures and a receiver that has left, each ending sends one last event, either done
// or an error.
LlmResult<void> RemoteHttp::stream(const HttpCall& call, const TokenSender& sender, const CancellationToken& cancel,
                                   const StatusErrorFn& map_status, const PayloadStepFn& on_payload) const {
  long status = 0;
  std::string error_body;
  SseDecoder decoder;
  // Counts the bytes of the deltas, not characters or tokens, and goes out with the done event.
  std::uint64_t total = 0;
  std::size_t payloads = 0;
  bool finished = false;
  bool receiver_left = false;
  std::optional<LlmError> failure;

  // Tells the receiver and the caller of the same failure. The result of the send is ignored, as
  // the receiver may be gone.
  auto fail_with = [&](LlmError error) -> LlmResult<void> {
    (void)sender.send(ChatStreamEvent::error(error.display()), cancel);
    return std::unexpected(std::move(error));
  };

  const SseDecoder::PayloadFn step = [&](std::string_view payload) {
    // Counted before the provider looks at it, so even a skipped malformed record shows that the
    // server did send events.
    ++payloads;
    SseStep next = on_payload(payload);
    switch (next.kind) {
      case SseStep::Kind::Finish:
        finished = true;
        return SseDecoder::Verdict::Stop;
      case SseStep::Kind::Fail:
        failure = std::move(next.error);
        return SseDecoder::Verdict::Stop;
      case SseStep::Kind::Continue:
        break;
    }
    // A step without text, such as a skipped record, keeps the stream going but sends no event.
    if (next.delta.empty()) return SseDecoder::Verdict::Continue;
    total += next.delta.size();
    if (!sender.send(ChatStreamEvent::delta(std::move(next.delta)), cancel)) {
      // Either the caller cancelled or nobody reads any more: no reason to keep the request open.
      if (!cancel.is_cancelled()) receiver_left = true;
      return SseDecoder::Verdict::Stop;
    }
    return SseDecoder::Verdict::Continue;
  };

  Handlers handlers;
  handlers.on_head = [&](long s) {
    status = s;
    return true;
  };
  handlers.on_body = [&](std::string_view bytes) {
    // An error answer is no event stream, so its body is gathered for map_status instead of being
    // decoded.
    if (!is_success(status)) return append_capped(error_body, bytes);
    auto verdict = decoder.feed(bytes, step);
    if (!verdict) {
      failure = verdict.error();
      return false;
    }
    return *verdict == SseDecoder::Verdict::Continue;
  };
  // Notices a departed receiver during a pause too, when no delta is sent that could fail.
  handlers.should_abort = [&] {
    if (!sender.receiver_gone()) return false;
    receiver_left = true;
    return true;
  };

  auto ending = perform(call, total_timeout_, first_byte_limit(Wait::Stream, total_timeout_), cancel, handlers);
  if (!ending) {
    // Goes before the status test, so that a cancelled call is reported as cancelled even when an
    // error head had already come.
    if (ending.error().kind() == LlmError::Kind::Cancelled) return fail_with(ending.error());
    // An error answer whose body cannot be read is still that error answer, with an empty body.
    if (status != 0 && !is_success(status)) return fail_with(map_status(status, ""));
    return std::unexpected(ending.error());  // transport failure: no further item
  }
  // A send that fails because of the cancellation ends the transfer as Stopped and not as an
  // error, so the token is asked again here, ahead of the other outcomes.
  if (cancel.is_cancelled()) return fail_with(LlmError::cancelled());
  // Nobody is left to read an error event, so only the caller is told.
  if (receiver_left) return std::unexpected(LlmError::cancelled());
  if (!is_success(status)) return fail_with(map_status(status, util::text::utf8_lossy(error_body)));
  if (failure) return fail_with(std::move(*failure));
  // A body that ends without a finish step is accepted once a payload has come, because the Gemini
  // provider never sends that step.
  if (!finished && payloads == 0) {
    return fail_with(LlmError::invalid_response("the stream ended without any server-sent event"));
  }
  (void)sender.send(ChatStreamEvent::done(total), cancel);
  return {};
}

// Gives the providers one common test: they bring the prepared call and their own status mapping
// and get back a report or a mapped error.
LlmResult<ProviderTestReport> run_connection_test(const RemoteHttp& http, const HttpCall& call,
                                                  std::string_view provider_id, const std::string& model,
                                                  const StatusErrorFn& map_status, const CancellationToken& cancel) {
  const auto start = std::chrono::steady_clock::now();
  auto probe = http.probe(call, cancel);
  if (!probe) return std::unexpected(probe.error());
  if (!is_success(probe->status)) return std::unexpected(map_status(probe->status, probe->body));
  // Measured from before the connection is made to the end of the answer's head, so the handshake
  // is included and the reading of a body is not.
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(probe->headers_at - start);
  // The lower bound of zero keeps the conversion to an unsigned number from wrapping.
  return ProviderTestReport{std::string(provider_id), model, static_cast<std::uint64_t>(std::max<std::int64_t>(0, latency.count()))};
}

}  // namespace talvora_offline_lib::llm::providers
