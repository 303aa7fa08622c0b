#pragma once
// Field tables: one list of a record's fields drives both its strict decoder (through RecordReader,
// so the error texts are those of hand-written decoding) and its writer to ordered_json, so that
// each field is named once. For the .cpp file that defines a record's codec (it includes the full
// nlohmann header).
//
//   constexpr auto kFooFields = json::fields<Foo>("struct Foo",
//       json::required("name", &Foo::name),            // absent: "missing field `name`"
//       json::optional("parent_id", &Foo::parent_id),  // std::optional; absent or null: none
//       json::defaulted("count", &Foo::count));        // absent: the member's default
//   Status decode_json(const json::Value& v, Foo& out) { return json::decode_fields(v, out, kFooFields); }
//   nlohmann::ordered_json to_ordered_json(const Foo& f) { return json::encode_fields(f, kFooFields); }
//
// Decoding fills a default-constructed record and hands it over only when every field decoded, and
// takes the fields in table order (which is also the order of the array form and of the writer).
// `every_field()` on the table: in array form every field must be there, the optional ones
// included (RecordReader::finish_every_field). The writer knows booleans, integers, strings, f32
// (as widen_f32), optionals (null when none), vectors and maps with string keys; a record whose
// fields need more (enumerations by name, nested records written their own way) keeps a
// hand-written writer and can still use the table for decoding.
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::util::json {

enum class FieldKind { required, optional, defaulted };

template <typename R, typename T>
struct FieldDef {
  std::string_view name;
  T R::*member;
  FieldKind kind;
};

template <typename R, typename T>
constexpr FieldDef<R, T> required(std::string_view name, T R::*member) {
  return {name, member, FieldKind::required};
}
template <typename R, typename T>
constexpr FieldDef<R, std::optional<T>> optional(std::string_view name, std::optional<T> R::*member) {
  return {name, member, FieldKind::optional};
}
template <typename R, typename T>
constexpr FieldDef<R, T> defaulted(std::string_view name, T R::*member) {
  return {name, member, FieldKind::defaulted};
}

template <typename R, typename... Fs>
struct FieldTable {
  std::string_view expected;  // "struct Foo"
  std::tuple<Fs...> defs;
  bool all_fields_in_array = false;

  constexpr FieldTable every_field() const {
    FieldTable t = *this;
    t.all_fields_in_array = true;
    return t;
  }
};

template <typename R, typename... Fs>
constexpr FieldTable<R, Fs...> fields(std::string_view expected, Fs... defs) {
  return {expected, std::tuple<Fs...>(defs...), false};
}

namespace fields_detail {

template <typename R, typename T>
Status take(RecordReader& r, R& rec, const FieldDef<R, T>& f) {
  switch (f.kind) {
    case FieldKind::required:
      return r.required(f.name, rec.*f.member);
    case FieldKind::optional:
      if constexpr (requires(T & t) { t.reset(); }) return r.optional(f.name, rec.*f.member);
      break;
    case FieldKind::defaulted:
      return r.defaulted(f.name, rec.*f.member);
  }
  return r.defaulted(f.name, rec.*f.member);
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C>
struct IsStringMap<std::map<std::string, T, C>> : std::true_type {};

template <typename T>
nlohmann::ordered_json encode_value(const T& v) {
  if constexpr (std::is_same_v<T, float>) {
    return widen_f32(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, double> ||
                       std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    return v ? encode_value(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& item : v) a.push_back(encode_value(item));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    auto o = nlohmann::ordered_json::object();
    for (const auto& [key, item] : v) o[key] = encode_value(item);
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no field-table writer for this member type: write the record by hand");
  }
}

}  // namespace fields_detail

// Decodes `v` as the record the table describes (see the top of this file).
template <typename R, typename... Fs>
Status decode_fields(const Value& v, R& out, const FieldTable<R, Fs...>& table) {
  return std::apply(
      [&](const Fs&... defs) -> Status {
        RecordReader r(v, table.expected, {defs.name...});
        R rec{};
        // Stops at the first error, as a hand-written list of TRY lines does.
        Status status;
        auto take = [&](const auto& def) {
          if (status) status = fields_detail::take(r, rec, def);
        };
        (take(defs), ...);
        if (!status) return status;
        TRY(table.all_fields_in_array ? r.finish_every_field() : r.finish());
        out = std::move(rec);
        return {};
      },
      table.defs);
}

// The record as an object with one member per field, in table order.
template <typename R, typename... Fs>
nlohmann::ordered_json encode_fields(const R& rec, const FieldTable<R, Fs...>& table) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::apply(
      [&](const Fs&... defs) { ((j[std::string(defs.name)] = fields_detail::encode_value(rec.*defs.member)), ...); },
      table.defs);
  return j;
}

}  // namespace talvora_offline_lib::util::json
