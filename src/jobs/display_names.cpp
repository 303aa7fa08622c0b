#include "jobs/text.hpp"

#include <cstdint>
#include <vector>

#include "util/unicode.hpp"

namespace talvora_offline_lib::jobs {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a well-formed sequence of `len` bytes.
char32_t decode(std::string_view s, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk forward over white space.
  while (!text.empty()) {
    std::size_t len = util::utf8_sequence_length(text);
    if (len == 0 || !is_white_space(decode(text, len))) break;
    text.remove_prefix(len);
  }
  // Trailing: find the start of the last sequence by skipping continuation bytes.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start);
    std::size_t len = util::utf8_sequence_length(last);
    if (len != last.size() || !is_white_space(decode(last, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

std::optional<std::string> file_name_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

std::string file_name_or_path(std::string_view path) { return file_name_of(path).value_or(std::string(path)); }

std::string display_name_for(const std::optional<std::string>& name, std::string_view path) {
  if (name && !trim_unicode_space(*name).empty()) return *name;
  return file_name_or_path(path);
}

}  // namespace talvora_offline_lib::jobs
