#pragma once
// The layout of one log line, shared by the logger and the fatal-signal path:
//   2026-12-15T10:00:00.123456Z  INFO talvora_offline_lib::db: sqlite ready path="/x" pages=3
// Written against a tiny output interface (push_back + append) so the signal path can format into a
// fixed buffer without touching the heap. Control characters never reach the line raw: one event
// is always one line, and field text cannot forge lines or terminal escapes.
#include <cstddef>
#include <span>
#include <string_view>

#include "util/log.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::log {

// Offset and width of the level column, for inserting colour codes around it.
inline constexpr std::size_t kLevelColumn = util::kRfc3339MicrosZLength + 1;
inline constexpr std::size_t kLevelWidth = 5;

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": right-aligned to five columns.
std::string_view padded_level_name(Level level) noexcept;
// The ANSI colour code that starts the level column on a terminal.
std::string_view level_color(Level level) noexcept;
inline constexpr std::string_view kColorReset = "\x1b[0m";

// A fixed-size line buffer for the paths that may not allocate. A line that does not fit is cut and
// still ends with a newline.
class FixedLine {
 public:
  FixedLine(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  void push_back(char c) noexcept {
    if (size_ < capacity_) data_[size_++] = c;
  }
  void append(const char* begin, const char* end) noexcept {
    for (; begin != end; ++begin) push_back(*begin);
  }
  // Ends the line with '\n' even when it was cut.
  void finish_line() noexcept {
    if (size_ == capacity_ && size_ > 0) --size_;
    push_back('\n');
  }
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

template <class Out>
void append_text(Out& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

// Control characters become \n, \r, \t or \u{XX}; inside quotes " and \ are escaped too.
template <class Out>
void append_escaped(Out& out, std::string_view s, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const bool special = c < 0x20 || c == 0x7f || (quoted && (c == '"' || c == '\\'));
    if (!special) continue;
    out.append(run, p);
    run = p + 1;
    out.push_back('\\');
    switch (c) {
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      case '"':
      case '\\': out.push_back(static_cast<char>(c)); break;
      default: {
        const char code[] = {'u', '{', kHex[c >> 4], kHex[c & 15], '}'};
        out.append(code, code + sizeof code);
      }
    }
  }
  out.append(run, end);
}

// At most `max` bytes of the text, never cutting a UTF-8 sequence, then "…" when anything was left out.
template <class Out>
void append_escaped_prefix(Out& out, std::string_view s, bool quoted, std::size_t max) {
  if (s.size() <= max) {
    append_escaped(out, s, quoted);
    return;
  }
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  append_escaped(out, s.substr(0, n), quoted);
  append_text(out, "\u2026");
}

template <class Out>
void append_field(Out& out, const FieldView& f) {
  out.push_back(' ');
  append_text(out, f.key);
  out.push_back('=');
  if (f.quoted) out.push_back('"');
  append_escaped_prefix(out, f.value, f.quoted, kMaxFieldBytes);
  if (f.quoted) out.push_back('"');
}

// Everything of the line up to and including the message; the fields and '\n' follow.
template <class Out>
void append_head(Out& out, util::SystemTime time, Level level, std::string_view target, std::string_view message) {
  char stamp[util::kRfc3339MicrosZLength];
  util::write_rfc3339_micros_z(stamp, time);
  out.append(stamp, stamp + sizeof stamp);
  out.push_back(' ');
  append_text(out, padded_level_name(level));
  out.push_back(' ');
  append_escaped(out, target, false);
  out.push_back(':');
  out.push_back(' ');
  append_escaped_prefix(out, message, false, kMaxMessageBytes);
}

template <class Out>
void append_line(Out& out, util::SystemTime time, Level level, std::string_view target, std::string_view message,
                 std::span<const FieldView> fields) {
  append_head(out, time, level, target, message);
  for (const auto& f : fields) append_field(out, f);
  out.push_back('\n');
}

// The same line with the level coloured, for a terminal.
template <class Out>
void append_colored(Out& out, std::string_view plain_line, Level level) {
  if (plain_line.size() < kLevelColumn + kLevelWidth) {
    append_text(out, plain_line);
    return;
  }
  append_text(out, plain_line.substr(0, kLevelColumn));
  append_text(out, level_color(level));
  append_text(out, plain_line.substr(kLevelColumn, kLevelWidth));
  append_text(out, kColorReset);
  append_text(out, plain_line.substr(kLevelColumn + kLevelWidth));
}

}  // namespace talvora_offline_lib::log
