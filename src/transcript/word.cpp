#include "transcript/word.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::transcript {
namespace {

using Json = nlohmann::ordered_json;

Status append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto n = util::utf8_sequence_length(s.substr(i));
      if (n == 0) return err(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, c));
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return {};
}

// The shortest digits that read back as the same double, laid out as JSON writers commonly do
// (and as the rest of the program's JSON does): plain notation with at least one decimal for
// exponents from -4 to 15 ("12.0", "0.0001"), scientific beyond ("1e+16"); null when not finite.
void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  // buf holds d[.ddd]e±XX: collect the digits and the exponent.
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos))
    if (ch != '.') digits += ch;
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);

  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // position of the decimal point relative to the first digit
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02}", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
  }
}

}  // namespace

Json to_json(const Word& w) {
  Json j = Json::object();
  j["word"] = w.word;
  j["start"] = w.start;
  j["end"] = w.end;
  j["confidence"] = w.confidence ? Json(*w.confidence) : Json(nullptr);
  return j;
}

// Written directly rather than through a JSON document: a transcript has tens of thousands of
// words, and building a document object per word dominated the cost of storing it.
Result<std::string> serialize_word_array(std::span<const Word> words) {
  std::string out;
  out.reserve(2 + words.size() * 72);
  out += '[';
  for (const auto& w : words) {
    if (out.size() > 1) out += ',';
    out += "{\"word\":";
    TRY(append_json_string(out, w.word));
    out += ",\"start\":";
    append_json_number(out, w.start);
    out += ",\"end\":";
    append_json_number(out, w.end);
    out += ",\"confidence\":";
    if (w.confidence)
      append_json_number(out, *w.confidence);
    else
      out += "null";
    out += '}';
  }
  out += ']';
  return out;
}

// The words of a segment; text that is empty or does not parse gives none.
std::vector<Word> parse_word_array(std::string_view text) {
  std::vector<Word> words;
  auto parsed = util::json::parse(text, {.positions = false});
  if (!parsed || !parsed->is_array()) return words;
  for (const auto& item : parsed->items()) {
    const auto* w = item.find("word");
    const auto* s = item.find("start");
    const auto* e = item.find("end");
    const auto* c = item.find("confidence");
    if (!w || !w->is_string() || !s || !s->is_number() || !e || !e->is_number()) return {};
    if (c && !c->is_null() && !c->is_number()) return {};
    words.push_back(Word{w->as_string(), s->as_double(), e->as_double(),
                         c && c->is_number() ? std::optional<double>(c->as_double()) : std::nullopt});
  }
  return words;
}

}  // namespace talvora_offline_lib::transcript
