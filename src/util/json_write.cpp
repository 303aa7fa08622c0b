// The JSON writers and number formatting.
#include "util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "util/unicode.hpp"

namespace talvora_offline_lib::util::json {

// Turns values into JSON text by appending to one string. The tree overloads of value() walk their
// input and call the same streaming methods a caller can use directly, so commas, indentation and
// escaping are decided in one place. A stack with a frame per open array or object remembers
// whether something was already written there; each begin needs its matching end, and inside an
// object a key must come before its value. Floats are laid out from their shortest round-trip
// digits, and bytes that are not valid UTF-8 become replacement characters, so string output stays
// valid UTF-8.
void escape_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII goes over in one piece.
    std::size_t plain = i;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      // The text may end with the plain run; reading text[i] below would then go past it.
      if (i == text.size()) break;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(text.substr(i));
      if (len == 0) {
        // U+FFFD in UTF-8. Only one byte is skipped, so scanning resumes at the very next byte and
        // later valid text survives.
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

// Appends the shortest digits given by std::to_chars in scientific form ("1.5e-07") laid out as
// a JSON number: plain from 1e-5 to below 1e16 ("0.00015", "42.0"), scientific beyond.
void append_shortest(std::string& out, std::string_view sci) {
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over: "e+03" reads as 3,
  // "e-07" as -7. The input must contain an 'e'.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  char digit_buf[32];
  std::size_t digit_count = 0;
  for (char c : mantissa) {
    if (c != '.' && digit_count < sizeof digit_buf) digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf, digit_count);
  // The sign is already out, so negative zero becomes "-0.0".
  if (digits == "0") {
    out += "0.0";
    return;
  }
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      // 1.5e-04 has digits "15" and exponent -4: "0.", three zeros, then 15 gives 0.00015.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
      return;
    }
    auto int_len = static_cast<std::size_t>(exponent) + 1;
    // 1.5e+03 has two digits for four integer places, giving "1500.0"; 1.25e+01 splits after two
    // digits into "12.5". The ".0" makes the parser read the number back as floating, not as an
    // integer.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out.push_back('.');
      out += digits.substr(int_len);
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  char exp_buf[8];
  // The sign is written above, so only the magnitude goes here, without padding: "1.5e-07" comes
  // out as "1.5e-7".
  const auto r = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exponent < 0 ? -exponent : exponent);
  out.append(exp_buf, r.ptr);
}

// Kept generic so that a float gets its own shortest digits: 0.1f prints as 0.1, where widening it
// to double first would print 0.10000000149011612. JSON has no NaN or infinity, so those become
// null.
template <typename F>
void append_float(std::string& out, F f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  append_shortest(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

template <typename F>
std::string format_float(F f) {
  std::string out;
  append_float(out, f);
  return out;
}

}  // namespace

std::string format_f64(double d) { return format_float(d); }
std::string format_f32(float f) { return format_float(f); }

// Goes through the shortest decimal text instead of a cast, so 0.1f becomes the double 0.1.
// Non-finite values have no digits to carry over and are cast.
double widen_f32(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Runs before every value. After a key, the comma and indent are already out, so it only clears
// the flag; at top level there is nothing to separate.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.has_value) out_.push_back(',');
  f.has_value = true;
  if (style_ == Style::pretty) newline_indent(stack_.size());
}

// Needs an open object, since it uses the top frame unchecked. It marks the frame as filled and
// sets after_key_, so the value that follows adds no second comma.
Writer& Writer::key(std::string_view k) {
  Frame& f = stack_.back();
  if (f.has_value) out_.push_back(',');
  f.has_value = true;
  if (style_ == Style::pretty) newline_indent(stack_.size());
  escape_string(out_, k);
  out_.append(style_ == Style::pretty ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  // Must precede the push: the comma and indent belong to the enclosing container.
  before_value();
  out_.push_back('{');
  stack_.push_back({true, false});
  return *this;
}

Writer& Writer::end_object() {
  // Read before the pop discards it. An empty object stays "{}" even in pretty style; otherwise
  // the brace lines up with the parent's depth.
  bool had = stack_.back().has_value;
  stack_.pop_back();
  if (had && style_ == Style::pretty) newline_indent(stack_.size());
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, false});
  return *this;
}

Writer& Writer::end_array() {
  bool had = stack_.back().has_value;
  stack_.pop_back();
  if (had && style_ == Style::pretty) newline_indent(stack_.size());
  out_.push_back(']');
  return *this;
}

// Appends the text unescaped, so it must already be a valid JSON token; null and booleans use it
// too.
void Writer::raw_number(std::string_view text) {
  before_value();
  out_.append(text);
}

Writer& Writer::null() {
  raw_number("null");
  return *this;
}
Writer& Writer::boolean(bool b) {
  raw_number(b ? "true" : "false");
  return *this;
}
Writer& Writer::string(std::string_view s) {
  before_value();
  escape_string(out_, s);
  return *this;
}
Writer& Writer::integer(std::int64_t i) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  raw_number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return *this;
}
Writer& Writer::unsigned_integer(std::uint64_t u) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  raw_number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return *this;
}
Writer& Writer::f64(double d) {
  before_value();
  append_float(out_, d);
  return *this;
}
Writer& Writer::f32(float f) {
  before_value();
  append_float(out_, f);
  return *this;
}

// An absent string is written as an explicit null; the key is never left out.
Writer& Writer::field_opt_str(std::string_view k, const std::optional<std::string>& s) {
  key(k);
  return s ? string(*s) : null();
}

Writer& Writer::field_string_array(std::string_view k, std::span<const std::string> items) {
  key(k).begin_array();
  for (const auto& s : items) string(s);
  return end_array();
}

Writer& Writer::value(const nlohmann::ordered_json& j) {
  using t = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case t::boolean: return boolean(j.get<bool>());
    case t::number_integer: return integer(j.get<std::int64_t>());
    case t::number_unsigned: return unsigned_integer(j.get<std::uint64_t>());
    case t::number_float: return f64(j.get<double>());
    case t::string: return string(j.get_ref<const std::string&>());
    case t::array:
      begin_array();
      for (const auto& item : j) value(item);
      return end_array();
    case t::object: {
      begin_object();
      if (sort_keys_) {
        // Holds views and pointers into j instead of copies; j stays unchanged while they are
        // used.
        std::vector<std::pair<std::string_view, const nlohmann::ordered_json*>> entries;
        for (auto it = j.begin(); it != j.end(); ++it) entries.emplace_back(it.key(), &it.value());
        // Compares bytes, not language order, so "Z" sorts before "a". Nested objects are sorted
        // too, through the recursive value() call.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [k, item] : entries) key(k).value(*item);
      } else {
        for (auto it = j.begin(); it != j.end(); ++it) key(it.key()).value(it.value());
      }
      return end_object();
    }
    // Null lands here, and so do the library's binary and discarded kinds.
    default: return null();
  }
}

// Does not consult sort_keys_: members keep their stored order.
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: return null();
    case Value::Type::boolean: return boolean(v.as_bool());
    case Value::Type::integer: return integer(v.as_int());
    case Value::Type::unsigned_integer: return unsigned_integer(v.as_uint());
    case Value::Type::floating: return f64(v.as_double());
    case Value::Type::string: return string(v.as_string());
    case Value::Type::array:
      begin_array();
      for (const Value& item : v.items()) value(item);
      return end_array();
    case Value::Type::object:
      // Written as read, repeated keys included: the writer never invents or drops members.
      begin_object();
      for (const Member& m : v.members()) key(m.key).value(m.value);
      return end_object();
  }
  return null();
}

std::string to_pretty(const nlohmann::ordered_json& j) { return Writer(Writer::Style::pretty).value(j).take(); }
std::string to_compact(const nlohmann::ordered_json& j) { return Writer(Writer::Style::compact).value(j).take(); }
// Equal objects whose keys were inserted in different orders give the same text, because each
// level is sorted.
std::string to_sorted_compact(const nlohmann::ordered_json& j) {
  return Writer(Writer::Style::compact, true).value(j).take();
}

}  // namespace talvora_offline_lib::util::json
