#include "redact_export/patterns.hpp"

#include <cstdint>

namespace talvora_offline_lib::redact_export {
namespace {

thread_local std::size_t t_steps = 0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_local_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) { return is_alpha(c) || is_digit(c) || c == '.' || c == '-'; }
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

}  // namespace

std::size_t finder_steps() { return t_steps; }

std::size_t utf16_offset(std::string_view text, std::size_t byte_pos) {
  if (byte_pos > text.size()) byte_pos = text.size();
  t_steps += byte_pos;
  std::size_t units = 0;
  for (std::size_t i = 0; i < byte_pos; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::vector<PiiSpan> find_email_spans(std::string_view text) {
  std::vector<PiiSpan> out;
  Utf16Cursor cursor(text);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = text.find('@', i);
    if (at == std::string_view::npos) {
      t_steps += text.size() - i;
      break;
    }
    std::size_t local = at;
    while (local > 0 && is_local_char(text[local - 1])) --local;
    std::size_t dom_end = at + 1;
    while (dom_end < text.size() && is_domain_char(text[dom_end])) ++dom_end;
    t_steps += (at - i) + (at - local) + (dom_end - at);
    if (local == at || dom_end == at + 1) {
      i = at + 1;
      continue;
    }
    const std::string_view domain = text.substr(at + 1, dom_end - at - 1);
    const std::size_t dot = domain.rfind('.');
    bool ok = dot != std::string_view::npos;
    if (ok) {
      const std::string_view tld = domain.substr(dot + 1);
      ok = tld.size() >= 2;
      for (char c : tld) ok = ok && is_alpha(c);
    }
    if (ok) out.push_back(make_span(cursor, "email", local, dom_end));
    i = dom_end;
  }
  return out;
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
  std::vector<PiiSpan> out;
  Utf16Cursor cursor(text);
  if (text.size() < 11) return out;
  std::size_t i = 0;
  while (i + 11 <= text.size()) {
    const std::string_view w = text.substr(i, 11);
    t_steps += 11;
    bool shape = true;
    for (std::size_t k = 0; k < 11; ++k) {
      shape = shape && ((k == 3 || k == 6) ? w[k] == '-' : is_digit(w[k]));
    }
    const bool before_ok = i == 0 || !is_digit(text[i - 1]);
    const bool after_ok = i + 11 == text.size() || !is_digit(text[i + 11]);
    if (shape && before_ok && after_ok) {
      const int area = (w[0] - '0') * 100 + (w[1] - '0') * 10 + (w[2] - '0');
      if (area != 0 && area != 666 && area <= 899) {
        out.push_back(make_span(cursor, "ssn", i, i + 11));
        i += 11;
        continue;
      }
    }
    ++i;
  }
  return out;
}

std::vector<PiiSpan> find_card_number_spans(std::string_view text) {
  std::vector<PiiSpan> out;
  Utf16Cursor cursor(text);
  std::size_t p = 0;
  while (p < text.size()) {
    ++t_steps;
    if (!is_digit(text[p]) || (p > 0 && is_digit(text[p - 1]))) {
      ++p;
      continue;
    }
    std::size_t end = p;
    while (end < text.size() && (is_digit(text[end]) || text[end] == ' ' || text[end] == '-')) ++end;
    t_steps += 2 * (end - p);  // the run, then its digits again for the check
    while (end > p && (text[end - 1] == ' ' || text[end - 1] == '-')) --end;
    std::string digits;
    for (std::size_t k = p; k < end; ++k) {
      if (is_digit(text[k])) digits.push_back(text[k]);
    }
    if (digits.size() >= 13 && digits.size() <= 19) {
      int sum = 0;
      for (std::size_t k = 0; k < digits.size(); ++k) {
        int d = digits[digits.size() - 1 - k] - '0';
        if (k % 2 == 1) {
          d *= 2;
          if (d > 9) d -= 9;
        }
        sum += d;
      }
      if (sum % 10 == 0) out.push_back(make_span(cursor, "credit_card", p, end));
    }
    p = end > p ? end : p + 1;
  }
  return out;
}

namespace {

bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// The ISO 7064 check of an IBAN's characters (upper-cased letters and digits, country first): the
// first four moved to the end, letters as 10..35, the number modulo 97 is 1.
bool iban_checks(std::string_view chars) {
  std::uint32_t rest = 0;
  const auto feed = [&](char c) {
    if (is_digit(c)) {
      rest = (rest * 10 + static_cast<std::uint32_t>(c - '0')) % 97;
    } else {
      const auto value = static_cast<std::uint32_t>((c >= 'a' ? c - 'a' : c - 'A') + 10);
      rest = (rest * 100 + value) % 97;
    }
  };
  t_steps += chars.size();
  for (std::size_t i = 4; i < chars.size(); ++i) feed(chars[i]);
  for (std::size_t i = 0; i < 4 && i < chars.size(); ++i) feed(chars[i]);
  return rest == 1;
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
        chars.push_back(text[q]);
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
