/*
 * Works out the address a model file is fetched from and turns a failed transfer into a sentence a
 * user can act on. Environment variables can redirect the built-in model server and name a
 * certificate authority file. A failure takes one of two paths: an error of the connection itself
 * is classified by its kind and message text, while an HTTP status outside the success range is
 * worded from the number. Both cut the URL down to its host first, so messages name the server
 * rather than the full address. The functions keep no state between calls; they read the
 * environment, and for an unreachable host the system's network status, afresh each time.
 */
#include "models/download_text.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "models/catalog.hpp"
#include "platform/system_probe.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::models {
namespace {

// The standard reason phrases.
constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
    {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
    {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
    {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
    {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
    {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
};

// Gives an empty view for a code missing from the table; http_status_text relies on that to put in
// its own placeholder.
std::string_view reason_phrase(long status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  return {};
}

// The search is case-sensitive: callers lower-case the text first, so needles have to be written
// in lower case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The host's name did not resolve or nothing answered at its address.
bool no_answer(const TransportError& error) {
  const std::string text = util::to_lower(error.message + " ");
  return error.kind == TransportKind::resolve || error.kind == TransportKind::connect ||
         contains_any(text, {"dns", "failed to lookup"});
}

// localhost, 127.0.0.0/8 and ::1, with or without a port.
bool is_local_host(std::string_view host_and_port) {
  std::string_view host = host_and_port;
  if (host.starts_with('[')) {
    // "[::1]:8080" has its bracket at index 4, so three characters from index 1 give "::1".
    // Brackets are looked at first because the colons inside an IPv6 address would otherwise be
    // taken for the port separator.
    host = host.substr(1, host.find(']') - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  const std::string lower = util::to_lower(host);
  return lower == "localhost" || lower == "::1" || lower.starts_with("127.");
}

}  // namespace

// Swaps the built-in server prefix of a catalog address for the base address in the environment
// and keeps the rest of the path. An unset, non-UTF-8 or blank variable leaves the catalog address
// as it is.
std::string resolve_download_url(std::string_view catalog_url) {
  const char* env = std::getenv(std::string(kModelBaseUrlEnv).c_str());
  if (!env || !util::is_valid_utf8(env)) return std::string(catalog_url);
  std::string_view base = util::text::trim_ascii(env);
  // Trailing slashes go, and so does a value made of nothing but slashes and blanks.
  while (!base.empty() && base.back() == '/') base = util::text::trim_ascii(base.substr(0, base.size() - 1));
  if (base.empty()) return std::string(catalog_url);
  const std::string_view builtin = builtin_model_server();
  // An entry hosted anywhere else keeps its own address: the override stands in for the built-in
  // server alone.
  if (!catalog_url.starts_with(builtin)) return std::string(catalog_url);
  return fmt::format("{}{}", base, catalog_url.substr(builtin.size()));
}

// An unset, non-UTF-8 or blank variable gives nullopt. Whether the file exists is not checked
// here.
std::optional<std::filesystem::path> model_ca_file_from_env() {
  const char* env = std::getenv(std::string(kModelCaFileEnv).c_str());
  if (!env || !util::is_valid_utf8(env)) return std::nullopt;
  const std::string_view file = util::text::trim_ascii(env);
  if (file.empty()) return std::nullopt;
  return std::filesystem::path(std::string(file));
}

std::string download_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string_view host = url.substr(scheme_end + 3);
  // The path is cut off before the search for '@', so an '@' inside a file path is not mistaken
  // for the end of the credentials.
  host = host.substr(0, host.find('/'));
  // User names and passwords in the address never reach a message.
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host);
}

std::string describe_download_error(std::string_view url, const TransportError& error) {
  // Only a host that could not be reached at all asks whether there is a network to reach it by.
  const bool connected = !no_answer(error) || platform::make_system_probe()->network_connected();
  return describe_download_error(url, error, connected);
}

// Takes the network state as an argument, so the wording depends on the inputs alone. The order of
// the tests matters because one error can match several: the first match decides the message.
std::string describe_download_error(std::string_view url, const TransportError& error, bool network_connected) {
  const std::string host = download_host(url);
  const std::string text = util::to_lower(error.message + " ");
  // A server on this machine needs no network, so it comes first.
  if (error.kind == TransportKind::connect && is_local_host(host)) {
    return fmt::format("Could not connect to {}: no model server is running at that address on this machine.", host);
  }
  // Comes before the resolve and connect cases, which blame a filter or firewall; without a
  // network that advice would mislead.
  if (no_answer(error) && !network_connected) {
    return fmt::format(
        "Could not reach {}: this machine is not connected to any network. Connect to a network and try again.",
        host);
  }
  // The promise to resume holds because the download code keeps a non-empty partial file and asks
  // for the remaining bytes on the next attempt.
  if (error.kind == TransportKind::timeout) {
    return fmt::format(
        "Timed out downloading from {}. The connection may be too slow or throttled for a file this size \u2014 "
        "retrying will resume where it stopped.",
        host);
  }
  // The message text is searched as well as the kind, so a certificate problem reported under
  // another kind still gets this advice.
  if (error.kind == TransportKind::tls ||
      contains_any(text, {"certificate", "unknownissuer", "invalidcertificate", "self-signed"})) {
    return fmt::format(
        "TLS certificate rejected for {}. This network is most likely inspecting HTTPS traffic with its own "
        "certificate authority. Ask IT to exempt {} from inspection, or download the models on another network.",
        host, host);
  }
  // A connect error whose message mentions DNS ends here and not in the firewall case below.
  if (error.kind == TransportKind::resolve || contains_any(text, {"dns", "failed to lookup"})) {
    return fmt::format(
        "Could not resolve {}. A DNS filter on this network is most likely blocking it. Ask IT to allow {}, or "
        "download the models on another network.",
        host, host);
  }
  if (error.kind == TransportKind::connect) {
    return fmt::format(
        "Could not connect to {}. A firewall or proxy on this network is most likely blocking it. Ask IT to allow "
        "{}, or download the models on another network.",
        host, host);
  }
  // The original message is quoted, not the lower-cased copy used for matching.
  return fmt::format("Download from {} failed: {}", host, error.message);
}

// 404 gives "404 Not Found"; 599, which is not in the table, gives "599 <unknown status code>".
std::string http_status_text(long status) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The cases listed have a likely cause worth explaining; other codes get the number and its
// phrase. The download code handles 416 itself before calling this, since there it means a stale
// partial file.
std::string describe_download_status(std::string_view url, long status) {
  const std::string host = download_host(url);
  switch (status) {
    case 403:
      return fmt::format(
          "{} returned 403 Forbidden. A web filter or proxy is most likely blocking this download rather than the "
          "server refusing it.",
          host);
    case 404:
      return fmt::format("{} returned 404 \u2014 the model file is missing from the server.", host);
    case 407:
      return fmt::format(
          "{} returned 407: this network requires proxy authentication before it will allow the download.", host);
    case 451:
      return fmt::format("{} returned 451: access blocked by network policy.", host);
    default:
      return fmt::format("Download from {} failed with HTTP {}.", host, http_status_text(status));
  }
}

// Replaces the last extension only: "a.b.bin" becomes "a.b.partial", and "model" without a dot
// becomes "model.partial". fetch_into_place hands this name to TempFile::take_over as the legacy
// one, so the scheme has to stay stable.
std::filesystem::path partial_path_for(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  const std::string partial = dot == std::string::npos ? name + ".partial" : name.substr(0, dot) + ".partial";
  return target.parent_path() / partial;
}

}  // namespace talvora_offline_lib::models
