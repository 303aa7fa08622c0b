/*
 * Decides which SHA-256 a download must match by fetching a small text file published beside it
 * and reading one digest out of it. fetch_published_digest appends ".sha256" to the address, lets
 * two handlers collect the body under a size cap, and sorts out the result once the transfer is
 * over. The body then goes to parse_published_digest, which is strict: whatever it does not
 * recognise becomes an error sentence, so no digest is returned on a guess.
 */
#include "models/published_digest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "models/download_text.hpp"
#include "models/http_get.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::models {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::models";
constexpr std::size_t kDigestHexLength = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// For a reason text: the server's bytes may be anything.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 80)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7f) ? '?' : c;
  }
  return out;
}

std::unexpected<std::string> unreadable(std::string_view filename, std::string_view why) {
  return err(fmt::format("The checksum published for {} could not be read ({}), so the file was not downloaded.",
                         filename, why));
}

}  // namespace

Result<std::string> parse_published_digest(std::string_view text, std::string_view filename) {
  auto refuse = [&](std::string_view why) { return unreadable(filename, why); };
  std::string_view line = text;
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  if (line.empty()) return refuse("the file is empty");
  // One line ending is already stripped, so a second one, even a blank last line, is refused here.
  if (line.find_first_of("\r\n") != std::string_view::npos) return refuse("it holds more than one line");

  const std::string_view hex = line.substr(0, std::min(line.size(), kDigestHexLength));
  // The digit after the 64th is looked at too: a longer digest, such as the 128 digits of a
  // SHA-512, must not pass as its own first half.
  if (hex.size() < kDigestHexLength || !std::all_of(hex.begin(), hex.end(), is_hex) ||
      (line.size() > kDigestHexLength && is_hex(line[kDigestHexLength]))) {
    return refuse("it does not begin with 64 hexadecimal digits");
  }
  const std::string_view rest = line.substr(kDigestHexLength);
  if (!rest.empty()) {
    // The checksum tools' line: the digest, a space, a mode mark (space for text, '*' for binary)
    // and the file's name.
    if (!(rest.starts_with("  ") || rest.starts_with(" *")) || rest.size() == 2) {
      return refuse(fmt::format("unexpected text after the digest: \"{}\"", printable(rest)));
    }
    const std::string_view named = rest.substr(2);
    if (named != filename) return refuse(fmt::format("it is for \"{}\"", printable(named)));
  }
  return util::to_lower(hex);
}

DownloadResult<std::string> fetch_published_digest(const PublishedDigestRequest& request) {
  const std::string url = request.url + ".sha256";
  // Stays 0 when no response head arrives. The handlers write status, body and too_large by
  // reference, and the checks after http_get read them.
  long status = 0;
  std::string body;
  bool too_large = false;
  HttpRequest http{.url = url,
                   .user_agent = request.user_agent,
                   .total_timeout = request.total_timeout,
                   .stall_timeout = request.stall_timeout,
                   .ca_file = request.ca_file,
                   .cancel = request.cancel};
  HttpHandlers handlers{
      .on_head =
          [&](const HttpResponseHead& head) -> Status {
            status = head.status;
            // Only a success body is read; the status decides everything else.
            if (status < 200 || status > 299) return err("status");
            if (head.content_length && *head.content_length > kPublishedDigestMaxBytes) {
              too_large = true;
              return err("too large");
            }
            return {};
          },
      .on_body =
          [&](std::string_view chunk) -> Status {
            // The announced length may be absent, so the bytes are counted as well: 4000 held plus
            // a chunk of 96 is accepted, plus 97 is refused.
            if (body.size() + chunk.size() > kPublishedDigestMaxBytes) {
              too_large = true;
              return err("too large");
            }
            body.append(chunk);
            return {};
          },
  };
  auto fetched = http_get(http, handlers);
  // An error raised by a handler is no transport failure. It falls through, and status and
  // too_large below tell why the transfer was stopped.
  if (!fetched && !fetched.error().from_handler) {
    const TransportError& t = fetched.error().transport;
    if (t.kind == TransportKind::cancelled) return std::unexpected(DownloadError::cancelled());
    return err(describe_download_error(url, t));
  }
  if (status == 404) {
    return err(fmt::format(
        "No checksum is published for {}, so a download of it could not be verified and it was not downloaded.",
        request.filename));
  }
  if (status < 200 || status > 299) return err(describe_download_status(url, status));
  if (too_large) {
    return unreadable(request.filename, fmt::format("it is larger than {} bytes", kPublishedDigestMaxBytes));
  }
  auto digest = TRY(parse_published_digest(body, request.filename));
  TLOG_INFO(kLogTarget, "using the published sha256", {"file", request.filename}, {"sha256", digest});
  return digest;
}

}  // namespace talvora_offline_lib::models
