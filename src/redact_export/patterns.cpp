#include "redact_export/patterns.hpp"

#include <cstdint>

#include "pii/shape_checks.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::redact_export {
namespace {

thread_local std::uint64_t t_steps = 0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_phone_char(char c) {
  return is_digit(c) || c == ' ' || c == '(' || c == ')' || c == '+' || c == '-' || c == '.';
}

// UTF-16 offsets of byte positions that mostly come in increasing order: each step counts only
// the bytes since the last position asked for, so a text full of matches is still read once.
class Utf16Cursor {
 public:
  explicit Utf16Cursor(std::string_view text) : text_(text) {}
  std::size_t at(std::size_t byte_pos) {
    if (byte_pos > text_.size()) byte_pos = text_.size();
    if (byte_pos < pos_) {
      pos_ = 0;
      units_ = 0;
    }
    units_ += utf16_offset(text_.substr(pos_), byte_pos - pos_);
    pos_ = byte_pos;
    return units_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t units_ = 0;
};

PiiSpan make_span(Utf16Cursor& cursor, const char* kind, std::size_t from, std::size_t to) {
  const std::size_t start = cursor.at(from);
  return PiiSpan{kind, start, cursor.at(to), 1.0f};
}

std::vector<PiiSpan> to_spans(std::string_view text, const char* kind, const std::vector<pii::ByteSpan>& found) {
  std::vector<PiiSpan> out;
  Utf16Cursor cursor(text);
  for (const auto& f : found) out.push_back(make_span(cursor, kind, f.start, f.end));
  return out;
}

}  // namespace

std::size_t finder_steps() { return static_cast<std::size_t>(t_steps); }

std::size_t utf16_offset(std::string_view text, std::size_t byte_pos) {
  if (byte_pos > text.size()) byte_pos = text.size();
  t_steps += byte_pos;
  return static_cast<std::size_t>(util::utf16_length(text.substr(0, byte_pos), util::IllFormedBytes::lead_bytes));
}

std::vector<PiiSpan> find_email_spans(std::string_view text) {
  return to_spans(text, "email", pii::find_email_addresses(text, t_steps));
}

std::vector<PiiSpan> find_phone_spans(std::string_view text) {
  std::vector<PiiSpan> out;
  Utf16Cursor cursor(text);
  std::size_t p = 0;
  while (p < text.size()) {
    const char c = text[p];
    ++t_steps;
    const bool can_start = is_digit(c) || c == '(' || c == '+';
    const bool left_ok = p == 0 || !(is_digit(text[p - 1]) || text[p - 1] == '(' || text[p - 1] == ')' ||
                                     text[p - 1] == '+' || text[p - 1] == '-' || text[p - 1] == '.');
    if (!can_start || !left_ok) {
      ++p;
      continue;
    }
    std::size_t end = p;
    std::size_t digits = 0;
    bool separator = false;
    while (end < text.size() && is_phone_char(text[end])) {
      const char d = text[end];
      if (is_digit(d)) ++digits;
      else if (d != '+') separator = true;
      ++end;
    }
    t_steps += end - p;
    const bool plus = c == '+';
    const bool accepted = plus ? (digits >= 8 && digits <= 15)
                               : (digits == 10 || digits == 11 || (digits >= 7 && separator));
    if (accepted) {
      std::size_t trimmed = end;
      while (trimmed > p && !is_digit(text[trimmed - 1]) && text[trimmed - 1] != ')') --trimmed;
      if (trimmed > p) out.push_back(make_span(cursor, "phone", p, trimmed));
    }
    p = end > p ? end : p + 1;
  }
  return out;
}

std::vector<PiiSpan> find_ssn_spans(std::string_view text) {
  return to_spans(text, "ssn", pii::find_us_ssns(text, t_steps));
}

std::vector<PiiSpan> find_card_number_spans(std::string_view text) {
  return to_spans(text, "credit_card", pii::find_card_numbers(text, t_steps));
}

namespace {

bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// The modulo-97 check of an IBAN's characters, counted as read.
bool iban_checks(std::string_view chars) {
  t_steps += chars.size();
  return pii::iban_mod97_ok(chars);
}

}  // namespace

std::vector<PiiSpan> find_iban_spans(std::string_view text) {
  constexpr std::size_t kMin = 15;
  constexpr std::size_t kMax = 34;
  std::vector<PiiSpan> out;
  Utf16Cursor cursor(text);
  std::size_t p = 0;
  while (p + 4 <= text.size()) {
    const bool starts = is_alpha(text[p]) && is_alpha(text[p + 1]) && is_digit(text[p + 2]) && is_digit(text[p + 3]) &&
                        (p == 0 || !is_alnum(text[p - 1]));
    ++t_steps;
    if (!starts) {
      ++p;
      continue;
    }
    // Letters and digits in groups of one single space apart, at most 34 of them; `ends[k]` is the
    // byte after the k+1-th character.
    std::string chars;
    std::vector<std::size_t> ends;
    std::size_t q = p;
    while (q < text.size() && chars.size() < kMax) {
      if (is_alnum(text[q])) {
        // Upper-cased: the check values a letter the same in either case.
        chars.push_back(is_alpha(text[q]) && text[q] >= 'a' ? static_cast<char>(text[q] - 'a' + 'A') : text[q]);
        ends.push_back(++q);
      } else if (text[q] == ' ' && q + 1 < text.size() && is_alnum(text[q + 1]) && !chars.empty()) {
        ++q;
      } else {
        break;
      }
    }
    t_steps += q - p;
    // The longest run that ends at a group's end and passes the check (a word after the number,
    // "… 7654 32 EUR", is left out).
    std::size_t found = 0;
    for (std::size_t n = chars.size(); n >= kMin && found == 0; --n) {
      const std::size_t end = ends[n - 1];
      if (end < text.size() && is_alnum(text[end])) continue;
      if (iban_checks(std::string_view(chars).substr(0, n))) found = end;
    }
    if (found > 0) {
      out.push_back(make_span(cursor, "iban", p, found));
      p = found;
    } else {
      ++p;
    }
  }
  return out;
}

}  // namespace talvora_offline_lib::redact_export
