#include "util/redact_url.hpp"

#include <algorithm>
#include <cctype>

namespace talvora_offline_lib::util {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Length of a "scheme://" prefix at the start of `text`, 0 when there is none.
std::size_t scheme_prefix(std::string_view text) {
  std::size_t i = 0;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  if (text.substr(i, 3) != "://") return 0;
  return i + 3;
}

bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' ||
         c == ']' || c == '}' || c == '`';
}

}  // namespace

std::string redact_url(std::string_view url) {
  const std::size_t prefix = scheme_prefix(url);
  std::string out(url.substr(0, prefix));
  std::string_view rest = url.substr(prefix);

  // The authority runs to the first '/', '?' or '#'; its user-info to the last '@' within it (a
  // password may itself contain an unescaped '@').
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += kRedacted;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  if (authority_end == std::string_view::npos) return out;
  rest = rest.substr(authority_end);

  const std::size_t query = rest.find('?');
  const std::size_t fragment = rest.find('#');
  const std::size_t path_end = std::min(query, fragment);
  out += rest.substr(0, path_end);
  if (query != std::string_view::npos && query < fragment) {
    out += '?';
    out += kRedacted;
  }
  if (fragment != std::string_view::npos) {
    out += '#';
    out += kRedacted;
  }
  return out;
}

std::string redact_urls_in(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    // Walk back over the scheme's characters.
    std::size_t start = sep;
    while (start > i && is_scheme_char(text[start - 1])) --start;
    while (start < sep && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    if (start == sep) {
      out.append(text.substr(i, sep + 3 - i));
      i = sep + 3;
      continue;
    }
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out.append(text.substr(i, start - i));
    out += redact_url(text.substr(start, end - start));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace talvora_offline_lib::util
