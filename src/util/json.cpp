/*
 * Converts between the position-keeping Value and nlohmann's ordered_json, and decodes Values into
 * C++ types with one shared set of error texts. Each scalar decoder checks the stored type first
 * and writes its output only on success; a refusal goes through the text helpers, which let at()
 * append the position. RecordReader sorts a record's members into slots when it is constructed,
 * and its field calls then read those slots by name. A constructor cannot return a Status, so a
 * malformed record is remembered there and surfaces from the first take() or finish(). The slots
 * point into the Value being read, so that Value must stay alive and unchanged while the reader is
 * in use.
 */
#include "util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::util::json {

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(Object o) : data_(std::move(o)) {}

// Integers beyond 2^53 may lose their low digits here. On anything that is not a number std::get
// throws std::bad_variant_access, so callers check is_number() first.
double Value::as_double() const {
  switch (type()) {
    case Type::integer: return static_cast<double>(as_int());
    case Type::unsigned_integer: return static_cast<double>(as_uint());
    default: return std::get<double>(data_);
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& obj = members();
  // Searching from the back makes the last of several equal keys win: in {"a":1,"a":2} the key a
  // yields 2. The returned pointer refers to storage inside this Value and dangles once that is
  // changed or destroyed.
  for (auto it = obj.rbegin(); it != obj.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

std::string Value::describe() const {
  switch (type()) {
    case Type::null: return "null";
    case Type::boolean: return as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::integer: return fmt::format("integer `{}`", as_int());
    case Type::unsigned_integer: return fmt::format("integer `{}`", as_uint());
    // format_f64 keeps the ".0" of whole numbers, so 1.0 reads as floating point `1.0` and cannot
    // be mistaken for integer `1`.
    case Type::floating: return fmt::format("floating point `{}`", format_f64(as_double()));
    case Type::string: {
      std::string out = "string ";
      escape_string(out, text::echo_prefix(as_string()));
      return out;
    }
    case Type::array: return "sequence";
    case Type::object: return "map";
  }
  return "value";
}

// The variant compares the stored alternative before the content, so the integer 1 and the double
// 1.0 differ. Objects compare as vectors: the same members in another order are unequal, and
// repeated keys count.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

nlohmann::ordered_json Value::to_json() const {
  switch (type()) {
    case Type::null: return nullptr;
    case Type::boolean: return as_bool();
    case Type::integer: return as_int();
    case Type::unsigned_integer: return as_uint();
    case Type::floating: return as_double();
    case Type::string: return as_string();
    case Type::array: {
      auto arr = nlohmann::ordered_json::array();
      for (const Value& item : items()) arr.push_back(item.to_json());
      return arr;
    }
    case Type::object: {
      auto obj = nlohmann::ordered_json::object();
      // Assigning through operator[] overwrites an earlier entry but leaves it in its first place:
      // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      for (const Member& m : members()) obj[m.key] = m.value.to_json();
      return obj;
    }
  }
  return nullptr;
}

Value Value::from_json(const nlohmann::ordered_json& j) {
  using t = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case t::boolean: return Value(j.get<bool>());
    // The integral constructor moves a non-negative number to the unsigned alternative, so a
    // signed 5 from nlohmann equals a 5 that was stored unsigned. decode_integer relies on this
    // too.
    case t::number_integer: return Value(j.get<std::int64_t>());
    case t::number_unsigned: return Value(j.get<std::uint64_t>());
    case t::number_float: return Value(j.get<double>());
    case t::string: return Value(j.get<std::string>());
    case t::array: {
      Array arr;
      arr.reserve(j.size());
      for (const auto& item : j) arr.push_back(from_json(item));
      return Value(std::move(arr));
    }
    case t::object: {
      Object obj;
      obj.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) obj.push_back(Member{it.key(), {}, from_json(it.value())});
      return Value(std::move(obj));
    }
    // Null lands here, and so do nlohmann's binary and discarded kinds, which have no counterpart
    // in Value.
    default: return Value();
  }
}

// ---------------------------------------------------------------------------------------------
// Error texts

std::string at(std::string text, Pos pos) {
  if (pos.known()) text += fmt::format(" at line {} column {}", pos.line, pos.column);
  return text;
}

namespace {
// Containers are reported where they open, scalars where they end.
Pos report_pos(const Value& v) { return (v.is_array() || v.is_object()) ? v.begin() : v.end(); }
}  // namespace

std::string invalid_type(const Value& v, std::string_view expected) {
  return at(fmt::format("invalid type: {}, expected {}", v.describe(), expected), report_pos(v));
}

std::string invalid_value(const Value& v, std::string_view expected) {
  return at(fmt::format("invalid value: {}, expected {}", v.describe(), expected), report_pos(v));
}

std::string missing_field(std::string_view name, Pos pos) { return at(fmt::format("missing field `{}`", name), pos); }

std::string duplicate_field(std::string_view name, Pos pos) { return at(fmt::format("duplicate field `{}`", text::echo_prefix(name)), pos);
}

std::string unknown_variant(std::string_view given, std::span<const std::string_view> names, Pos pos) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return at(fmt::format("unknown variant `{}`, {}", text::echo_prefix(given), expected), pos);
}

// ---------------------------------------------------------------------------------------------
// Decoding single values

Status decode_json(const Value& v, bool& out) {
  if (!v.is_bool()) return err(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

Status decode_json(const Value& v, std::string& out) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

namespace {

// Range checks follow the stored alternative: non-negative numbers arrive as unsigned_integer and
// need only the upper bound, negative ones as integer and need only the lower. For i8, 200 exceeds
// 127 and -129 is below -128, so both are an invalid value. A floating 1.0 is an invalid type,
// even though it is whole.
template <typename Int>
Status decode_integer(const Value& v, Int& out, std::string_view expected) {
  if (v.type() == Value::Type::unsigned_integer) {
    std::uint64_t u = v.as_uint();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return err(invalid_value(v, expected));
    out = static_cast<Int>(u);
    return {};
  }
  if (v.type() == Value::Type::integer) {
    std::int64_t i = v.as_int();
    // Only negative numbers are stored as integer, so an unsigned target refuses them without
    // looking at the amount.
    if constexpr (std::is_unsigned_v<Int>) {
      return err(invalid_value(v, expected));
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return err(invalid_value(v, expected));
      out = static_cast<Int>(i);
      return {};
    }
  }
  return err(invalid_type(v, expected));
}

}  // namespace

Status decode_json(const Value& v, std::int8_t& out) { return decode_integer(v, out, "i8"); }
Status decode_json(const Value& v, std::int16_t& out) { return decode_integer(v, out, "i16"); }
Status decode_json(const Value& v, std::int32_t& out) { return decode_integer(v, out, "i32"); }
Status decode_json(const Value& v, std::int64_t& out) { return decode_integer(v, out, "i64"); }
Status decode_json(const Value& v, std::uint8_t& out) { return decode_integer(v, out, "u8"); }
Status decode_json(const Value& v, std::uint16_t& out) { return decode_integer(v, out, "u16"); }
Status decode_json(const Value& v, std::uint32_t& out) { return decode_integer(v, out, "u32"); }
Status decode_json(const Value& v, std::uint64_t& out) { return decode_integer(v, out, "u64"); }

Status decode_json(const Value& v, float& out) {
  if (!v.is_number()) return err(invalid_type(v, "f32"));
  // Rounded to the nearest float; a value that only fits a double would be written back as null,
  // which no longer reads, so it is refused here.
  auto f = static_cast<float>(v.as_double());
  if (!std::isfinite(f)) return err(invalid_value(v, "f32"));
  out = f;
  return {};
}

Status decode_json(const Value& v, double& out) {
  if (!v.is_number()) return err(invalid_type(v, "f64"));
  out = v.as_double();
  return {};
}

Status decode_json(const Value& v, Value& out) {
  // The copy keeps its positions, so decoding it later can still report line and column.
  out = v;
  return {};
}

Status decode_json(const Value& v, nlohmann::ordered_json& out) {
  out = v.to_json();
  return {};
}

Status expect_array(const Value& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  return {};
}

Status expect_map(const Value& v) {
  if (!v.is_object()) return err(invalid_type(v, "a map"));
  return {};
}

Result<std::size_t> decode_enum_index(const Value& v, std::span<const std::string_view> names, std::string_view expected) {
  // An object with no members or with several falls through to the string check and is reported as
  // a map where `expected` was wanted.
  if (v.is_object() && v.members().size() == 1) {
    // {"variant": null}: the externally tagged form of a unit variant.
    const Member& m = v.members().front();
    // The payload is checked before the name, so {"nope": 1} complains about the integer, not
    // about the unknown variant.
    if (!m.value.is_null()) return err(invalid_type(m.value, "unit variant"));
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == m.key) return i;
    return err(unknown_variant(m.key, names, m.key_pos));
  }
  if (!v.is_string()) return err(invalid_type(v, expected));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == v.as_string()) return i;
  return err(unknown_variant(v.as_string(), names, v.end()));
}

// ---------------------------------------------------------------------------------------------
// RecordReader

RecordReader::RecordReader(const Value& v, std::string_view expected, std::initializer_list<std::string_view> fields)
    : value_(v), expected_(expected), fields_(fields), slots_(fields.size(), nullptr) {
  if (v.is_object()) {
    for (const Member& m : v.members()) {
      auto it = std::find(fields_.begin(), fields_.end(), m.key);
      if (it == fields_.end()) continue;  // unknown keys are skipped, repeated or not
      auto& slot = slots_[static_cast<std::size_t>(it - fields_.begin())];
      // A slot is filled by presence, not by content: {"a":null,"a":1} is a duplicate, since the
      // first null already left a non-null pointer.
      if (slot) {
        shape_error_ = duplicate_field(m.key, m.key_pos);
        return;
      }
      slot = &m.value;
    }
    return;
  }
  if (v.is_array()) {
    array_form_ = true;
    const auto& items = v.items();
    // Only a surplus is refused here. A shorter array may just lack trailing optional fields,
    // which take() decides field by field.
    if (items.size() > fields_.size()) {
      shape_error_ = at(fmt::format("invalid length {}, expected fewer elements in array", items.size()), v.begin());
      return;
    }
    for (std::size_t i = 0; i < items.size(); ++i) slots_[i] = &items[i];
    return;
  }
  shape_error_ = invalid_type(v, expected_);
}

Result<const Value*> RecordReader::take(std::string_view name, Presence presence) {
  if (shape_error_) return err(*shape_error_);
  auto it = std::find(fields_.begin(), fields_.end(), name);
  if (it == fields_.end()) return err(fmt::format("{} has no field `{}`", expected_, name));  // a decoder mistake
  const Value* slot = slots_[static_cast<std::size_t>(it - fields_.begin())];
  // Success can carry a nullptr, meaning an optional field is absent; callers must test for it. An
  // explicit null in the document gives a valid pointer to a null Value instead.
  if (slot || presence == Presence::optional) return slot;
  // With fields name and count, the array ["x"] fails a required count as "invalid length 1,
  // expected struct Foo with 2 elements", while an optional count comes back absent.
  if (array_form_) return err(short_array_error());
  return err(missing_field(name, value_.end()));
}

std::string RecordReader::short_array_error() const {
  std::size_t n = fields_.size();
  return at(fmt::format("invalid length {}, expected {} with {} element{}", value_.items().size(), expected_, n,
                        n == 1 ? "" : "s"),
            value_.end());
}

Status RecordReader::finish() {
  // For a record without fields no take() ever runs, so this is the only place its shape error can
  // come out.
  if (shape_error_) return err(*shape_error_);
  return {};
}

Status RecordReader::finish_every_field() {
  // Must come first: an array with too many elements passes the length test below, and only the
  // stored shape error refuses it.
  TRY(finish());
  if (array_form_ && value_.items().size() < fields_.size()) return err(short_array_error());
  return {};
}

Value without_invisible_controls(const Value& v) {
  Value out;
  switch (v.type()) {
    case Value::Type::string:
      out = Value(util::strip_invisible_controls(v.as_string()));
      break;
    case Value::Type::array: {
      Value::Array items;
      items.reserve(v.items().size());
      for (const Value& item : v.items()) items.push_back(without_invisible_controls(item));
      out = Value(std::move(items));
      break;
    }
    case Value::Type::object: {
      Value::Object members;
      members.reserve(v.members().size());
      for (const Member& m : v.members())
        members.push_back(Member{.key = m.key, .key_pos = m.key_pos, .value = without_invisible_controls(m.value)});
      out = Value(std::move(members));
      break;
    }
    default:
      return v;
  }
  // The rebuilt Value starts with unknown positions. Without restoring the span, decoding errors
  // about cleaned strings, arrays and objects would lose their line and column; nested values get
  // theirs back in their own recursive call.
  out.set_span(v.begin(), v.end());
  return out;
}

}  // namespace talvora_offline_lib::util::json
