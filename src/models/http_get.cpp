/*
 * Runs one blocking HTTPS GET on a libcurl easy handle and feeds the answer to the caller's
 * handlers as it arrives. http_get sets up the request, then libcurl calls back on the same
 * thread: on_header collects the head, on_write passes body pieces on, and on_progress watches for
 * cancellation and stalls. They share one Transfer, whose deliver_head runs the head handler at
 * most once, ahead of the body. A callback can stop the transfer only by its return value, so the
 * reason is left in Transfer for http_get to read afterwards.
 */
#include "models/http_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "util/curl_handles.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::models {
namespace {

// A header line: blanks after the colon, blanks and the line end after the value.
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kBlanksAndLineEnd = " \t\r\n";

using util::curl_global_init_once;
using EasyDeleter = util::CurlEasyDeleter;
using SlistDeleter = util::CurlSlistDeleter;

// `name` has to be in lower case, since only the line's prefix is lowered: "Content-Length: 5"
// matches "content-length:".
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  return util::to_lower(line.substr(0, name.size())) == name;
}

// State shared with the libcurl callbacks of one transfer.
struct Transfer {
  // The handle, handlers and token are borrowed from http_get and have to outlive
  // curl_easy_perform; nothing here frees them.
  CURL* curl = nullptr;
  const HttpHandlers* handlers = nullptr;
  const util::runtime::CancellationToken* cancel = nullptr;
  std::chrono::steady_clock::duration stall_timeout{};
  // Time of the last header line or body piece. It starts with the transfer, so connecting and
  // waiting for the first header count towards the stall limit too.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  bool stalled = false;
  HttpResponseHead head;  // of the header block being read
  bool head_delivered = false;
  std::optional<std::string> handler_error;

  // Hands the head to the caller once; false when the caller wants to stop.
  bool deliver_head() {
    // on_write comes here for each body piece: later calls answer from the recorded outcome, and
    // the handler is not asked again.
    if (head_delivered) return !handler_error;
    head_delivered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    if (handlers->on_head) {
      if (auto st = handlers->on_head(head); !st) {
        handler_error = st.error();
        return false;
      }
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  const std::string_view line(data, n);
  if (t->head_delivered) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->head = {};  // a new header block: an interim answer or a redirect came before
    return n;
  }
  // The bare "\r\n" that closes a header block trims to nothing; the lines before it have already
  // filled `head`.
  if (util::text::trim_back(util::text::trim_front(line, kBlanks), kBlanksAndLineEnd).empty()) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers and redirects that libcurl follows are not the response the caller waits for.
    if (status < 200) return n;
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(t->curl, CURLINFO_REDIRECT_URL, &location);
      if (location) return n;
    }
    // Returning 0 instead of n makes libcurl give up the transfer; the handler's reason is already
    // in handler_error.
    return t->deliver_head() ? n : 0;
  }
  if (iequals_prefix(line, "content-length:")) {
    const std::string_view v =
        util::text::trim_back(util::text::trim_front(line.substr(15), kBlanks), kBlanksAndLineEnd);
    // A length counts only when the whole value is one number that fits 64 bits: "1048576" is
    // taken, while "12abc" or an overflowing number leaves content_length absent.
    std::uint64_t len = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    if (ec == std::errc() && p == v.data() + v.size()) t->head.content_length = len;
  } else if (iequals_prefix(line, "content-range:")) {
    t->head.content_range =
        std::string(util::text::trim_back(util::text::trim_front(line.substr(14), kBlanks), kBlanksAndLineEnd));
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  if (!t->deliver_head()) return 0;
  if (t->handlers->on_body) {
    if (auto st = t->handlers->on_body(std::string_view(data, n)); !st) {
      t->handler_error = st.error();
      return 0;
    }
  }
  return n;
}

// libcurl calls this about once a second even when no data moves, so a silent server or a
// cancelled token can still end the transfer. Both cases return 1 and give the same libcurl code;
// `stalled` tells them apart.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel->is_cancelled()) return 1;
  if (std::chrono::steady_clock::now() - t->last_activity > t->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// An abort by callback may be read as cancelled only because http_get deals with stalls first.
// Codes not listed, such as too many redirects, become `other` and are told apart by their message
// alone.
TransportKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportKind::resolve;
    case CURLE_COULDNT_CONNECT:
      return TransportKind::connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
      return TransportKind::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportKind::cancelled;
    default:
      return TransportKind::other;
  }
}

}  // namespace

Expected<void, HttpFailure> http_get(const HttpRequest& request, const HttpHandlers& handlers) {
  curl_global_init_once();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) {
    return std::unexpected(
        HttpFailure{.from_handler = true, .handler_error = "build http client: libcurl could not create a handle"});
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // From the second header on, the append returns the same list head that `headers` already
    // holds. Ownership is therefore released before the reset, which would otherwise free the list
    // just extended. On failure `headers` still owns the old list and frees it.
    curl_slist* next = curl_slist_append(headers.get(), fmt::format("{}: {}", name, value).c_str());
    if (!next) return std::unexpected(HttpFailure{.transport = {TransportKind::other, "out of memory"}});
    (void)headers.release();
    headers.reset(next);
  }

  Transfer t;
  t.curl = curl.get();
  t.handlers = &handlers;
  t.cancel = &request.cancel;
  t.stall_timeout = request.stall_timeout;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The first address and redirects have separate protocol lists; without this one a redirect to
  // plain http could be followed.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl takes milliseconds: the default 3600 s becomes 3600000. A 0 would lift the total limit
  // rather than expire at once.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall_timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    // A certificate directory built into libcurl would otherwise stay trusted beside the given
    // file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // Keeps libcurl from using signals for its time-outs, which a program with several threads
  // cannot have.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line on_progress would not run, and neither
  // cancellation nor the stall limit would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(c);
  // The recorded reasons come before libcurl's code: after a handler's error it reports just a
  // failed write, and after a stall an abort that classify would call cancelled.
  if (t.handler_error) return std::unexpected(HttpFailure{.from_handler = true, .handler_error = *t.handler_error});
  if (t.stalled) {
    return std::unexpected(
        HttpFailure{.transport = {TransportKind::timeout, fmt::format("Timeout was reached: no data for {} s",
                                                                      request.stall_timeout.count())}});
  }
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') message = fmt::format("{}: {}", message, error_buffer);
    return std::unexpected(HttpFailure{.transport = {classify(code), std::move(message)}});
  }
  // A response without a body (a 404 without text, say) still has to reach the caller.
  if (!t.deliver_head()) return std::unexpected(HttpFailure{.from_handler = true, .handler_error = *t.handler_error});
  return {};
}

}  // namespace talvora_offline_lib::models
