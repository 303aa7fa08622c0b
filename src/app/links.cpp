#include "app/links.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "util/text.hpp"

namespace talvora_offline_lib::app {
namespace {

// The pieces of a URL that the readers below need. Only `file` and our own scheme are taken
// apart, by the WHATWG URL rules, so that a link means here what it meant on the page where it was
// clicked (dot segments resolved, letters of the host kept for our scheme, and so on).
struct Url {
  std::string scheme;
  bool has_host = false;
  std::string host;
  std::vector<std::string> path;  // segments, each as it appears in the URL (percent-encoded)
  bool path_empty = true;         // no path at all ("morvane://job"), as opposed to "/"
  std::optional<std::string> query;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Leading and trailing controls and spaces are dropped, and tabs and line breaks anywhere, as a
// browser does before parsing.
std::string clean_input(std::string_view in) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!in.empty() && is_c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(in.back())) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Bytes a browser percent-encodes in the path of a URL of a scheme it does not know.
std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool encode = c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
                        c == '?' || c == '`' || c == '{' || c == '}';
    if (!encode) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Splits a path (starting after its first separator) into segments and resolves "." and "..".
std::vector<std::string> path_segments(std::string_view path, bool backslash_separates) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && !(backslash_separates && path[end] == '\\')) ++end;
    const std::string_view seg = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (is_double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.emplace_back(seg);
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

// Host code points a browser refuses in a host. '%' is allowed in the opaque hosts of unknown
// schemes and is not listed.
bool forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool valid_port(std::string_view port) {
  if (port.size() > 5) {
    // Leading zeros are allowed; what counts is the value.
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port.size() > 5) return false;
  }
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  if (port.empty()) return true;
  return std::stoul(std::string(port)) <= 65535;
}

std::optional<std::string> parse_scheme(std::string_view s, std::size_t& colon) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  colon = i;
  return lower(s.substr(0, i));
}

// Path, query and fragment of what follows the authority (or the scheme, without one).
void parse_tail(std::string_view rest, bool special, Url& url) {
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty()) {
    // A special URL always has a path of at least "/".
    url.path_empty = !special;
    if (special) url.path = {""};
    return;
  }
  url.path_empty = false;
  if (rest[0] == '/' || (special && rest[0] == '\\')) rest.remove_prefix(1);
  url.path = path_segments(rest, special);
}

std::optional<Url> parse_file_url(std::string_view rest) {
  Url url;
  url.scheme = "file";
  url.has_host = true;
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    const std::string host = lower(util::text::percent_decode(rest.substr(0, end)));
    for (char c : host) {
      if (forbidden_host_char(c) || c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    }
    url.host = host == "localhost" ? "" : host;
    rest.remove_prefix(end);
  }
  parse_tail(rest, /*special=*/true, url);
  return url;
}

std::optional<Url> parse_opaque_host_url(std::string scheme, std::string_view rest) {
  Url url;
  url.scheme = std::move(scheme);
  if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') {
    // "scheme:text" without an authority: no host, an opaque path.
    parse_tail(rest, /*special=*/false, url);
    return url;
  }
  rest.remove_prefix(2);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') return std::nullopt;  // IPv6 literals are not ours
  std::string_view host = authority;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    if (!valid_port(authority.substr(colon + 1))) return std::nullopt;
    host = authority.substr(0, colon);
  }
  for (char c : host) {
    if (forbidden_host_char(c)) return std::nullopt;
  }
  url.has_host = true;
  url.host = std::string(host);
  parse_tail(rest, /*special=*/false, url);
  for (auto& seg : url.path) seg = encode_path_segment(seg);
  return url;
}

std::optional<Url> parse_url(std::string_view input) {
  const std::string text = clean_input(input);
  std::size_t colon = 0;
  auto scheme = parse_scheme(text, colon);
  if (!scheme) return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(colon + 1);
  if (*scheme == "file") return parse_file_url(rest);
  if (*scheme == kLinkScheme) return parse_opaque_host_url(std::move(*scheme), rest);
  Url other;
  other.scheme = std::move(*scheme);
  return other;
}

// A UUID in one of its standard text forms, written lower case and hyphenated.
std::optional<std::string> parse_uuid(std::string_view s) {
  std::string hex;
  auto take_hyphenated = [&](std::string_view h) {
    if (h.size() != 36) return false;
    for (std::size_t i = 0; i < h.size(); ++i) {
      const bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_here != (h[i] == '-')) return false;
      if (!hyphen_here) {
        if (!is_hex(h[i])) return false;
        hex.push_back(ascii_lower(h[i]));
      }
    }
    return true;
  };
  bool ok = false;
  if (s.size() == 32) {
    ok = true;
    for (char c : s) {
      if (!is_hex(c)) return std::nullopt;
      hex.push_back(ascii_lower(c));
    }
  } else if (s.size() == 36) {
    ok = take_hyphenated(s);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    ok = take_hyphenated(s.substr(1, 36));
  } else if (s.size() == 45 && s.starts_with("urn:uuid:")) {
    ok = take_hyphenated(s.substr(9));
  }
  if (!ok) return std::nullopt;
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}

// The value of the first form-encoded pair whose key is `key`.
std::optional<std::string> first_query_value(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const auto k = util::text::percent_decode(piece.substr(0, eq), /*plus_is_space=*/true);
      if (k == key) {
        return eq == std::string_view::npos ? std::string() : util::text::percent_decode(piece.substr(eq + 1), true);
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Digits with at most one '.', nothing else: no sign, no exponent, no spaces.
std::optional<double> parse_seconds(std::string_view v) {
  if (v.empty()) return std::nullopt;
  int dots = 0;
  for (char c : v) {
    if (c == '.') {
      if (++dots > 1) return std::nullopt;
    } else if (!is_digit(c)) {
      return std::nullopt;
    }
  }
  double out = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::fixed);
  if (ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view url) {
  const std::string text = clean_input(url);
  std::size_t colon = 0;
  return parse_scheme(text, colon);
}

std::optional<JobLink> parse_job_link(std::string_view text) {
  const auto url = parse_url(text);
  if (!url || url->scheme != kLinkScheme || !url->has_host) return std::nullopt;
  if (url->host.size() != 3 || lower(url->host) != "job") return std::nullopt;
  // Exactly one piece after the host: ".../job/<id>/" and ".../job/a/b" are not links.
  if (url->path_empty || url->path.size() != 1) return std::nullopt;
  auto id = parse_uuid(url->path[0]);
  if (!id) return std::nullopt;

  JobLink link{.job_id = std::move(*id), .seconds = 0};
  if (url->query) {
    if (auto t = first_query_value(*url->query, "t")) {
      auto seconds = parse_seconds(*t);
      if (!seconds) return std::nullopt;
      link.seconds = *seconds;
    }
  }
  return link;
}

std::optional<std::string> file_url_to_path(std::string_view text) {
  const auto url = parse_url(text);
  if (!url || url->scheme != "file" || !url->host.empty()) return std::nullopt;
  std::string bytes;
  for (const auto& seg : url->path) {
    bytes.push_back('/');
    bytes += util::text::percent_decode(seg);
  }
  if (bytes.empty()) bytes = "/";
  return util::text::utf8_lossy(bytes);
}

std::vector<std::string> command_line_files(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg.starts_with("-")) continue;
    std::error_code ec;
    if (std::filesystem::is_regular_file(arg, ec)) out.push_back(arg);
  }
  return out;
}

}  // namespace talvora_offline_lib::app
