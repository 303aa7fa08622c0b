// The JSON text reader: one document, every value with its position, repeated keys kept.
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "util/unicode.hpp"

namespace talvora_offline_lib::util::json {

namespace {
// Recursive descent over a borrowed text, driven by one cursor that only moves forward. A reader
// for a literal, number, string, array or object starts with the cursor on its first byte and
// leaves it one past its last, so value() can work out the end position afterwards. Lines are
// counted only while skipping whitespace; that is enough because strings reject raw newlines, so
// no token spans two lines. The first failure travels up through the TRY calls with its message
// and position, and no partial value is returned.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  Parser(std::string_view text, bool positions) : text_(text), positions_(positions) {}

  // Starts at depth 0, so an outermost array or object counts as depth 1. Only whitespace may
  // follow the value: "1 2" fails at the 2.
  Result<Value> document() {
    Value v = TRY(value(0));
    skip_ws();
    if (i_ < text_.size()) return fail("trailing characters", here());
    return v;
  }

 private:
  // Position of the byte at index i.
  Pos pos_of(std::size_t i) const {
    if (!positions_) return {};
    // Columns count bytes from 1: with line_start_ 10, index 12 is column 3. The index must lie on
    // the current line, since line_start_ knows no other.
    return Pos{line_, static_cast<std::uint32_t>(i - line_start_ + 1)};
  }
  Pos here() const { return pos_of(i_); }
  Pos eof() const {
    if (!positions_) return {};
    // No + 1 here, so the position is the last byte of the line: "[1" ends at column 2. Empty
    // text, or text ending in a newline, gives column 0.
    return Pos{line_, static_cast<std::uint32_t>(text_.size() - line_start_)};
  }
  std::unexpected<std::string> fail(std::string_view what, Pos p) const { return err(at(std::string(what), p)); }
  bool done() const { return i_ >= text_.size(); }
  // Needs !done() first; indexing a string_view at its end is undefined.
  char peek() const { return text_[i_]; }

  void skip_ws() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      // Only '\n' starts a line, so "\r\n" counts once and a lone '\r' is plain whitespace.
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++i_;
    }
  }

  Result<Value> value(int depth) {
    skip_ws();
    if (done()) return fail("EOF while parsing a value", eof());
    // Taken before the reader runs, because an array or object may move line_ on before it ends.
    Pos begin = here();
    Value v;
    switch (peek()) {
      case '{': v = TRY(object(depth + 1)); break;
      case '[': v = TRY(array(depth + 1)); break;
      case '"': v = Value(TRY(string())); break;
      case 't': TRY(literal("true")); v = Value(true); break;
      case 'f': TRY(literal("false")); v = Value(false); break;
      case 'n': TRY(literal("null")); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          v = TRY(number());
          break;
        }
        return fail("expected value", here());
    }
    // Set last, since the assignments above replace v as a whole. For "  true" the span runs from
    // column 3 to column 6.
    v.set_span(begin, pos_of(i_ - 1));
    return v;
  }

  // Looks at no byte beyond the word. In "truex" the literal succeeds and the caller then rejects
  // the x.
  Status literal(std::string_view word) {
    for (char c : word) {
      if (done()) return fail("EOF while parsing a value", eof());
      if (peek() != c) return fail("expected ident", here());
      ++i_;
    }
    return {};
  }

  // Checks the JSON grammar by hand first, then converts the bytes it covered; from_chars alone
  // would let through forms such as "01".
  Result<Value> number() {
    std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    if (done()) return fail("EOF while parsing a value", eof());
    if (peek() == '0') {
      ++i_;
      if (!done() && peek() >= '0' && peek() <= '9') return fail("invalid number", here());
    } else if (peek() >= '1' && peek() <= '9') {
      while (!done() && peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return fail("invalid number", here());
    }
    // A fraction or an exponent makes the number floating even when its value is whole: "1.0" and
    // "1e2" both become doubles.
    bool integral = true;
    if (!done() && peek() == '.') {
      integral = false;
      ++i_;
      if (done()) return fail("EOF while parsing a value", eof());
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number", here());
      while (!done() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++i_;
      if (!done() && (peek() == '+' || peek() == '-')) ++i_;
      if (done()) return fail("EOF while parsing a value", eof());
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number", here());
      while (!done() && peek() >= '0' && peek() <= '9') ++i_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + i_;
    if (integral) {
      // The sign picks the type: "-5" is stored signed, "5" unsigned. 18446744073709551615 still
      // fits; one more falls through to the double below.
      if (negative) {
        std::int64_t n = 0;
        auto r = std::from_chars(first, last, n);
        if (r.ec == std::errc() && r.ptr == last) return Value(n);
      } else {
        std::uint64_t n = 0;
        auto r = std::from_chars(first, last, n);
        if (r.ec == std::errc() && r.ptr == last) return Value(n);
      }
      // Integers beyond 64 bits are read as floating point.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone here; strtod tells underflow (fine, about zero) from
      // overflow (not a number JSON can hold).
      d = std::strtod(std::string(first, last).c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != last) {
      return fail("invalid number", pos_of(start));
    }
    // "1e400" ends here as infinity, while "1e-400" passes as a value at or near zero.
    if (std::isinf(d)) return fail("number out of range", pos_of(i_ - 1));
    return Value(d);
  }

  // Reads exactly four digits of either case and stops after them. "00e9" gives 14 * 16 + 9 = 233.
  // On a bad digit the cursor stays on it, so the error points there.
  Result<std::uint32_t> hex4() {
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      if (done()) return fail("EOF while parsing a string", eof());
      char c = peek();
      std::uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return fail("invalid escape", here());
      n = n * 16 + digit;
      ++i_;
    }
    return n;
  }

  // Expects a code point that is no surrogate; string() filters those out. 0xE9 takes the two-byte
  // form: 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // After the opening quote up to and including the closing quote.
  Result<std::string> string() {
    ++i_;  // opening quote
    std::string out;
    while (true) {
      // Copy the longest run of plain bytes at once, then look at what stopped it.
      std::size_t run = i_;
      while (run < text_.size()) {
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and look
        // like control characters.
        auto c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      if (run > i_) {
        std::string_view chunk = text_.substr(i_, run - i_);
        // Checking run by run is sound: the bytes that end a run are ASCII and cannot occur inside
        // a multi-byte sequence, so no valid sequence is split.
        std::size_t bad = utf8_error_offset(chunk);
        if (bad != std::string_view::npos) return fail("invalid unicode code point", pos_of(i_ + bad));
        out.append(chunk);
        i_ = run;
      }
      if (done()) return fail("EOF while parsing a string", eof());
      char c = peek();
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string", here());
      ++i_;
      if (done()) return fail("EOF while parsing a string", eof());
      char e = peek();
      // Steps past the escape letter before the switch, so hex4() starts on its first digit and
      // the default case reports i_ - 1.
      ++i_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = TRY(hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape", pos_of(i_ - 1));
          // A leading surrogate must be followed at once by a second escape holding a trailing
          // one. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (done()) return fail("EOF while parsing a string", eof());
            if (peek() != '\\') return fail("lone leading surrogate in hex escape", here());
            ++i_;
            if (done()) return fail("EOF while parsing a string", eof());
            if (peek() != 'u') return fail("unexpected end of hex escape", here());
            ++i_;
            std::uint32_t low = TRY(hex4());
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_of(i_ - 1));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape", pos_of(i_ - 1));
      }
    }
  }

  Result<Value> array(int depth) {
    // Tested before the bracket is consumed, which bounds the recursion: 128 nested containers
    // pass, the 129th fails.
    if (depth > kMaxDepth) return fail("recursion limit exceeded", here());
    ++i_;  // [
    Value::Array items;
    skip_ws();
    if (done()) return fail("EOF while parsing a list", eof());
    if (peek() == ']') {
      ++i_;
      return Value(std::move(items));
    }
    while (true) {
      items.push_back(TRY(value(depth)));
      skip_ws();
      if (done()) return fail("EOF while parsing a list", eof());
      if (peek() == ']') {
        ++i_;
        return Value(std::move(items));
      }
      if (peek() != ',') return fail("expected `,` or `]`", here());
      ++i_;
      skip_ws();
      // If the text ends after the comma, the next value() call reports it.
      if (!done() && peek() == ']') return fail("trailing comma", here());
    }
  }

  Result<Value> object(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded", here());
    ++i_;  // {
    Value::Object members;
    skip_ws();
    if (done()) return fail("EOF while parsing an object", eof());
    if (peek() == '}') {
      ++i_;
      return Value(std::move(members));
    }
    while (true) {
      if (peek() != '"') return fail("key must be a string", here());
      Member m;
      m.key = TRY(string());
      // The cursor is past the key, so this is its closing quote: column 4 in {"a":1}.
      m.key_pos = pos_of(i_ - 1);
      skip_ws();
      if (done()) return fail("EOF while parsing an object", eof());
      if (peek() != ':') return fail("expected `:`", here());
      ++i_;
      m.value = TRY(value(depth));
      // No lookup of earlier keys: {"a":1,"a":2} yields two members in reading order.
      members.push_back(std::move(m));
      skip_ws();
      if (done()) return fail("EOF while parsing an object", eof());
      if (peek() == '}') {
        ++i_;
        return Value(std::move(members));
      }
      if (peek() != ',') return fail("expected `,` or `}`", here());
      ++i_;
      skip_ws();
      // The loop starts with peek(), so unlike in array() the end of text must be caught here.
      if (done()) return fail("EOF while parsing an object", eof());
      if (peek() == '}') return fail("trailing comma", here());
    }
  }

  // Borrowed: the caller's text must outlive the parser. Parsed strings are copies.
  std::string_view text_;
  bool positions_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) { return Parser(text, options.positions).document(); }

Result<nlohmann::ordered_json> parse_to_json(std::string_view text) {
  // A syntax error returns here, before any conversion.
  Value v = TRY(parse(text));
  return v.to_json();
}

}  // namespace talvora_offline_lib::util::json
