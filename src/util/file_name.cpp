/*
 * Builds file-name stems from titles one code point at a time, and turns file names into separate
 * words byte by byte.
 */
#include "util/file_name.hpp"

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::util {
namespace {

bool is_refused(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

}  // namespace

std::string sanitize_file_name(std::string_view title) {
  constexpr std::string_view kFallback = "transcript";
  std::string_view rest = text::trim(title);
  if (rest.empty()) return std::string(kFallback);
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const auto d = text::first_code_point(rest);
    if (is_refused(d.cp)) {
      out += '_';
    } else {
      out.append(rest.substr(0, d.len));
    }
    rest.remove_prefix(d.len);
  }
  // Bidirectional and zero-width characters would make the name read otherwise than it is.
  out = strip_invisible_controls(out);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // A second check is needed because a title such as "..." passes the first one and is emptied
  // only by the loop above.
  if (out.empty()) return std::string(kFallback);
  return out;
}

std::string file_name_words(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // These three are single ASCII bytes, which never occur inside a multi-byte UTF-8 character,
    // so other characters stay whole.
    if (c == '.' || c == '_' || c == '-') c = ' ';
  }
  return out;
}

}  // namespace talvora_offline_lib::util
