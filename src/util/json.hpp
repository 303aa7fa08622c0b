#pragma once
// The strict JSON layer: a reader that keeps what nlohmann's parser throws away (repeated keys and
// the line and column of every value), uniform record decoding with one fixed set of error texts, and
// the writers (pretty for files people read, compact for the wire, sorted-key compact for MCP).
//
//   Result<Foo> decode_foo(const json::Value& v) {
//     json::RecordReader r(v, "struct Foo", {"name", "count", "flag"});  // declaration order
//     Foo f;
//     TRY(r.required("name", f.name));
//     TRY(r.optional("count", f.count));
//     TRY(r.defaulted("flag", f.flag));
//     TRY(r.finish());
//     return f;
//   }
//   auto foo = TRY(json::decode_text<Foo>(text, decode_foo));
//
// A type becomes decodable everywhere (as a field, in lists, maps and optionals) by declaring
// `Status decode_json(const json::Value&, T&)` next to it, found by argument-dependent lookup.
#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::util::json {

// Where a value stands in the text it was parsed from. Lines count from 1; the column is the
// 1-based byte offset within the line (0 at the start of a line, as at the end of empty input).
// Line 0 means "not parsed from text": errors about such values carry no position.
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

struct Member;

// One parsed JSON value. Objects keep every member in document order, repeated keys included.
class Value {
 public:
  enum class Type : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Non-negative integers are stored unsigned, as the parser does.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        data_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_number() const { return type() == Type::integer || type() == Type::unsigned_integer || type() == Type::floating; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  // Typed access; the caller has checked the type.
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  double as_double() const;  // any number
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& items() const { return std::get<Array>(data_); }
  const Object& members() const { return std::get<Object>(data_); }

  // The value of the LAST member named key ("the later value wins"); nullptr when there is none
  // or this is not an object.
  const Value* find(std::string_view key) const;

  // First and last character of the value in the parsed text.
  Pos begin() const { return begin_; }
  Pos end() const { return end_; }
  void set_span(Pos begin, Pos end) {
    begin_ = begin;
    end_ = end;
  }

  // How an error text names a value it did not expect: "string \"x\"", "integer `5`", "floating point
  // `1.5`", "boolean `true`", "null", "sequence", "map".
  std::string describe() const;

  // The value as the team's JSON type; for repeated keys the later value wins.
  nlohmann::ordered_json to_json() const;
  // A value without positions from the team's JSON type.
  static Value from_json(const nlohmann::ordered_json& j);

  bool operator==(const Value& other) const;  // structure and content, positions ignored

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
  Pos begin_{};
  Pos end_{};
};

struct Member {
  std::string key;
  Pos key_pos{};  // the key's closing quote
  Value value;
  bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

struct ParseOptions {
  bool positions = true;  // false: errors about the parsed values carry no " at line L column C"
};

// Parses exactly one JSON document (surrounding whitespace allowed). Errors read like
// "expected value at line 1 column 1" or "trailing characters at line 2 column 1". Strings must be
// valid UTF-8; nesting deeper than 128 levels is refused.
Result<Value> parse(std::string_view text, ParseOptions options = {});

// The value with util::strip_invisible_controls applied to every string in it (object keys are
// left alone: a decoder refuses the ones it does not know), positions kept: the one door for a
// document from outside (an assistant's arguments, a bundle's records) before it is decoded and
// stored.
Value without_invisible_controls(const Value& v);

// The same parse, handed back as the team's JSON type (repeated keys: the later value wins). Every
// route that takes JSON from outside the process parses through here or parse(), so no payload is
// nested deeper than the code that later walks it (writers, copies) can follow.
Result<nlohmann::ordered_json> parse_to_json(std::string_view text);

// ---- error texts (the wording the messages are built from); each ends in " at line L column C" when the position is known

std::string at(std::string text, Pos pos);
std::string invalid_type(const Value& v, std::string_view expected);  // "invalid type: {}, expected {}"
std::string invalid_value(const Value& v, std::string_view expected);  // "invalid value: {}, expected {}"
std::string missing_field(std::string_view name, Pos pos);
std::string duplicate_field(std::string_view name, Pos pos);
// "unknown variant `x`, expected one of `a`, `b`, `c`" ("expected `a`", "expected `a` or `b`").
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names, Pos pos);

// ---- decoding of single values: Status decode_json(const Value&, T&) for the common types

Status decode_json(const Value& v, bool& out);
Status decode_json(const Value& v, std::string& out);
Status decode_json(const Value& v, std::int8_t& out);
Status decode_json(const Value& v, std::int16_t& out);
Status decode_json(const Value& v, std::int32_t& out);
Status decode_json(const Value& v, std::int64_t& out);
Status decode_json(const Value& v, std::uint8_t& out);
Status decode_json(const Value& v, std::uint16_t& out);
Status decode_json(const Value& v, std::uint32_t& out);
Status decode_json(const Value& v, std::uint64_t& out);
Status decode_json(const Value& v, float& out);  // any number, rounded to f32; beyond the f32 range is an error
Status decode_json(const Value& v, double& out);
Status decode_json(const Value& v, Value& out);  // any value, copied
Status decode_json(const Value& v, nlohmann::ordered_json& out);  // any value

template <typename T>
Status decode_json(const Value& v, std::optional<T>& out);
template <typename T>
Status decode_json(const Value& v, std::vector<T>& out);
template <typename T>
Status decode_json(const Value& v, std::map<std::string, T, std::less<>>& out);
template <typename T>
Status decode_json(const Value& v, std::map<std::string, T>& out);

// Every T that has a decode_json overload (built in, or declared beside T).
template <typename T>
concept Decodable = requires(const Value& v, T& t) {
  { decode_json(v, t) } -> std::same_as<Status>;
};

template <typename T>
Status decode_json(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  TRY(decode_json(v, inner));
  out = std::move(inner);
  return {};
}

Status expect_array(const Value& v);  // "invalid type: ..., expected a sequence"
Status expect_map(const Value& v);    // "invalid type: ..., expected a map"

template <typename T>
Status decode_json(const Value& v, std::vector<T>& out) {
  TRY(expect_array(v));
  std::vector<T> result;
  result.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T element{};
    TRY(decode_json(item, element));
    result.push_back(std::move(element));
  }
  out = std::move(result);
  return {};
}

// A JSON object as a map; a repeated key is not an error, the later value wins.
template <typename Map>
Status decode_json_map(const Value& v, Map& out) {
  TRY(expect_map(v));
  Map result;
  for (const Member& m : v.members()) {
    typename Map::mapped_type element{};
    TRY(decode_json(m.value, element));
    result.insert_or_assign(m.key, std::move(element));
  }
  out = std::move(result);
  return {};
}
template <typename T>
Status decode_json(const Value& v, std::map<std::string, T, std::less<>>& out) {
  return decode_json_map(v, out);
}
template <typename T>
Status decode_json(const Value& v, std::map<std::string, T>& out) {
  return decode_json_map(v, out);
}

// Enumerations by name: names[i] is the JSON name of the enumerator with value i. A name may also
// come as a one-entry object whose value is null ({"clean": null}). `expected` names the type for
// a value that is not a string ("enum EditProfile").
Result<std::size_t> decode_enum_index(const Value& v, std::span<const std::string_view> names, std::string_view expected);

template <typename E>
  requires std::is_enum_v<E>
Status decode_enum(const Value& v, E& out, std::span<const std::string_view> names, std::string_view expected) {
  std::size_t index = TRY(decode_enum_index(v, names, expected));
  out = static_cast<E>(index);
  return {};
}

template <typename E>
  requires std::is_enum_v<E>
std::string_view enum_name(E e, std::span<const std::string_view> names) {
  return names[static_cast<std::size_t>(e)];
}

// Reads one record, given as an object (keys in any order, unknown keys ignored, a repeated known
// key refused) or as an array of its fields in declaration order. Construct it with the record's
// expected-type text ("struct Foo") and its field names in declaration order, then take each field
// once. Errors come back from the first call after the fault; the shape errors (not an object or
// array, duplicate field, too many array elements) from the first call of all. The reader refers
// to `v`, which must outlive it.
class RecordReader {
 public:
  RecordReader(const Value& v, std::string_view expected, std::initializer_list<std::string_view> fields);

  // Absent (or, in array form, past the end): "missing field `x`" / "invalid length ...".
  template <typename T>
  Status required(std::string_view name, T& out) {
    const Value* v = TRY(take(name, Presence::required));
    return decode_json(*v, out);
  }
  // With an explicit decoder: Result<T>(const Value&).
  template <typename T, typename F>
    requires std::is_invocable_r_v<Result<T>, F, const Value&>
  Status required(std::string_view name, T& out, F&& decode) {
    const Value* v = TRY(take(name, Presence::required));
    out = TRY(decode(*v));
    return {};
  }
  // Absent or null: none.
  template <typename T>
  Status optional(std::string_view name, std::optional<T>& out) {
    const Value* v = TRY(take(name, Presence::optional));
    if (!v) {
      out.reset();
      return {};
    }
    return decode_json(*v, out);
  }
  // Absent: `out` keeps the default the caller put there. Null is a type error like any other.
  template <typename T>
  Status defaulted(std::string_view name, T& out) {
    const Value* v = TRY(take(name, Presence::optional));
    if (!v) return {};
    return decode_json(*v, out);
  }
  template <typename T, typename F>
    requires std::is_invocable_r_v<Result<T>, F, const Value&>
  Status defaulted(std::string_view name, T& out, F&& decode) {
    const Value* v = TRY(take(name, Presence::optional));
    if (!v) return {};
    out = TRY(decode(*v));
    return {};
  }
  // The raw value of a field, nullptr when absent.
  Result<const Value*> raw(std::string_view name) { return take(name, Presence::optional); }

  // Reports a shape error no field call has reported yet.
  Status finish();
  // As finish(), and in array form every field must be there, the optional ones included.
  Status finish_every_field();

  bool is_array_form() const { return array_form_; }

 private:
  enum class Presence { required, optional };
  Result<const Value*> take(std::string_view name, Presence presence);
  std::string short_array_error() const;

  const Value& value_;
  std::string expected_;
  std::vector<std::string_view> fields_;
  std::vector<const Value*> slots_;
  std::optional<std::string> shape_error_;
  bool array_form_ = false;
};

// Parses text and decodes it with `decode` (Result<T>(const Value&)), or with decode_json for T.
template <typename T, typename F>
Result<T> decode_text(std::string_view text, F&& decode, ParseOptions options = {}) {
  Value v = TRY(parse(text, options));
  return decode(v);
}
template <Decodable T>
Result<T> decode_text(std::string_view text, ParseOptions options = {}) {
  Value v = TRY(parse(text, options));
  T out{};
  TRY(decode_json(v, out));
  return out;
}

// ---- writing

// Appends text as a quoted JSON string: \" \\ \b \t \n \f \r, other control characters as \u00xx,
// everything else (the solidus and non-ASCII included) as its UTF-8 bytes. Invalid UTF-8 becomes
// U+FFFD so the output is always valid JSON.
void escape_string(std::string& out, std::string_view text);

// A number in the shortest form that reads back as the same double (or float): whole numbers keep
// ".0", plain notation for decimal exponents -5..15, else 1.5e-7 / 1e+16; not finite: null.
std::string format_f64(double d);
std::string format_f32(float f);
// The double whose shortest form is the float's shortest form (0.6f -> 0.6). Store 32-bit values
// this way in an ordered_json tree so the writers print them as a float.
double widen_f32(float f);

// A streaming writer. Pretty: two-space indent, one member or element per line, "key": value,
// empty containers as {} and []; no line break at the end. Compact: no whitespace at all.
class Writer {
 public:
  enum class Style { pretty, compact };
  explicit Writer(Style style = Style::pretty, bool sort_keys = false) : style_(style), sort_keys_(sort_keys) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t i);
  Writer& unsigned_integer(std::uint64_t u);
  Writer& f64(double d);
  Writer& f32(float f);
  Writer& value(const nlohmann::ordered_json& j);
  Writer& value(const Value& v);

  // key + value in one call
  Writer& field_bool(std::string_view k, bool b) { return key(k).boolean(b); }
  Writer& field_str(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& field_opt_str(std::string_view k, const std::optional<std::string>& s);
  Writer& field_f32(std::string_view k, float f) { return key(k).f32(f); }
  Writer& field_string_array(std::string_view k, std::span<const std::string> items);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void raw_number(std::string_view text);

  struct Frame {
    bool object = false;
    bool has_value = false;
  };
  std::string out_;
  std::vector<Frame> stack_;
  Style style_;
  bool sort_keys_;
  bool after_key_ = false;
};

std::string to_pretty(const nlohmann::ordered_json& j);
std::string to_compact(const nlohmann::ordered_json& j);
std::string to_sorted_compact(const nlohmann::ordered_json& j);  // object keys sorted by bytes, at every level

}  // namespace talvora_offline_lib::util::json

namespace talvora_offline_lib {
// Every module spells it json::Value, json::RecordReader ...
namespace json = util::json;
}  // namespace talvora_offline_lib
