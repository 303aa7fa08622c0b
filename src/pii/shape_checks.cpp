/*
 * Scans text for card numbers, e-mail addresses and social-security numbers, and checks the
 * remainder of an IBAN. Each scanner moves a byte index forward, continues behind a hit so that
 * spans never overlap, and returns them in text order. The `steps` counters are added to and never
 * reset, so one counter can be carried through several calls. The functions keep no state between
 * calls.
 */
#include "pii/shape_checks.hpp"

namespace talvora_offline_lib::pii {
namespace {

// Plain range tests do not depend on the locale, and the bytes of multi-byte UTF-8 characters fail
// all of them.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
bool is_local_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }

// The end of the longest domain that starts at `p`: labels joined by single dots, the last one's
// leading letters (two or more, after a dot) ending it. `p` itself when there is none.
std::size_t domain_end(std::string_view text, std::size_t p, std::uint64_t& steps) {
  std::size_t end = p;
  bool after_dot = false;
  std::size_t pos = p;
  while (pos < text.size() && is_ascii_alnum(text[pos])) {
    std::size_t run = pos;
    while (run < text.size() && (is_ascii_alnum(text[run]) || text[run] == '-')) ++run;
    steps += run - pos;
    // The label starts with a letter or digit, so trimming its hyphens stops there at the latest.
    std::size_t label_end = run;
    while (text[label_end - 1] == '-') --label_end;
    if (after_dot) {
      std::size_t letters = pos;
      while (letters < label_end && is_ascii_alpha(text[letters])) ++letters;
      // Each later label that qualifies moves the end on, and one that does not leaves it:
      // "x.com.1" ends after "com". In "x.co1" the end falls after "co", before the digit.
      if (letters - pos >= 2) end = letters;
    }
    // A label that ends in a hyphen cannot be followed by another.
    if (label_end != run || run >= text.size() || text[run] != '.') break;
    pos = run + 1;
    after_dot = true;
  }
  return end;
}

}  // namespace

std::vector<ByteSpan> find_card_numbers(std::string_view text, std::uint64_t& steps) {
  std::vector<ByteSpan> out;
  std::size_t p = 0;
  while (p < text.size()) {
    ++steps;
    // Only the first digit of a digit run is a start, so a number is never picked up from its
    // middle.
    if (!is_ascii_digit(text[p]) || (p > 0 && is_ascii_digit(text[p - 1]))) {
      ++p;
      continue;
    }
    std::size_t end = p;
    while (end < text.size() && (is_ascii_digit(text[end]) || text[end] == ' ' || text[end] == '-')) ++end;
    steps += 2 * (end - p);  // the run, then its digits again for the check
    while (end > p && (text[end - 1] == ' ' || text[end - 1] == '-')) --end;
    std::size_t digits = 0;
    int sum = 0;
    // Works from the last digit leftwards, because the Luhn check doubles every second digit
    // counted from the right. A doubled 7 gives 14 and counts as 5, the sum of its digits.
    for (std::size_t k = end; k > p; --k) {
      if (!is_ascii_digit(text[k - 1])) continue;
      int d = text[k - 1] - '0';
      if (digits % 2 == 1) {
        d *= 2;
        if (d > 9) d -= 9;
      }
      sum += d;
      ++digits;
    }
    if (digits >= 13 && digits <= 19 && sum % 10 == 0) out.push_back({p, end});
    // Continues after the whole run even if the check failed, so no run is read again from a later
    // digit.
    p = end > p ? end : p + 1;
  }
  return out;
}

std::vector<ByteSpan> find_email_addresses(std::string_view text, std::uint64_t& steps) {
  std::vector<ByteSpan> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = text.find('@', i);
    if (at == std::string_view::npos) {
      steps += text.size() - i;
      break;
    }
    steps += at - i;
    std::size_t local = at;
    while (local > i && is_local_char(text[local - 1])) --local;
    steps += at - local;
    const std::size_t end = local == at ? at : domain_end(text, at + 1, steps);
    // domain_end gives back its start, at + 1, when there is no domain; an end equal to `at` marks
    // an empty local part.
    if (end == at || end == at + 1) {
      i = at + 1;
      continue;
    }
    out.push_back({local, end});
    i = end;
  }
  return out;
}

std::vector<ByteSpan> find_us_ssns(std::string_view text, std::uint64_t& steps) {
  std::vector<ByteSpan> out;
  std::size_t i = 0;
  // Adding 11 to i, rather than subtracting it from the size, keeps the unsigned arithmetic from
  // wrapping on a short text.
  while (i + 11 <= text.size()) {
    bool shape = true;
    for (std::size_t k = 0; k < 11 && shape; ++k) {
      shape = (k == 3 || k == 6) ? text[i + k] == '-' : is_ascii_digit(text[i + k]);
    }
    const bool before_ok = i == 0 || !is_ascii_digit(text[i - 1]);
    const bool after_ok = i + 11 == text.size() || !is_ascii_digit(text[i + 11]);
    ++steps;
    if (shape && before_ok && after_ok) {
      // The shape test has shown these three bytes to be digits, so "123" gives 100 + 20 + 3.
      const int area = (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
      if (area != 0 && area != 666 && area < 900) {
        out.push_back({i, i + 11});
        i += 11;
        continue;
      }
    }
    ++i;
  }
  return out;
}

bool iban_mod97_ok(std::string_view chars) {
  // Keeps only the remainder so far, so an IBAN of any length fits in 32 bits: the largest
  // intermediate value is 96 * 100 + 35.
  std::uint32_t rest = 0;
  const auto feed = [&](char c) {
    if (is_ascii_digit(c)) {
      rest = (rest * 10 + static_cast<std::uint32_t>(c - '0')) % 97;
      return true;
    }
    if (c >= 'A' && c <= 'Z') {
      // A letter stands for two decimal digits, hence the factor 100: with a remainder of 5, 'G'
      // gives 516, which leaves 31.
      rest = (rest * 100 + static_cast<std::uint32_t>(c - 'A' + 10)) % 97;
      return true;
    }
    return false;
  };
  // Reading from the fifth character and then the first four gives the moved order without
  // building a new string. Empty input leaves 0 and fails.
  for (std::size_t i = 4; i < chars.size(); ++i) {
    if (!feed(chars[i])) return false;
  }
  for (std::size_t i = 0; i < 4 && i < chars.size(); ++i) {
    if (!feed(chars[i])) return false;
  }
  return rest == 1;
}

}  // namespace talvora_offline_lib::pii
