// Record decoding with the error texts the program's messages are built from.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace json = talvora_offline_lib::util::json;
using talvora_offline_lib::Result;
using talvora_offline_lib::Status;

namespace sample {

// Drives the JSON decoders with a small enum and record and compares decoded values and whole
// error texts. json::decode_text parses the text and hands the value to the decode_json overload
// of the target type; Item's overload takes its fields one by one through a RecordReader, and TRY
// passes the first error up. The overloads stand in the namespace of their types so that
// argument-dependent lookup finds them. Errors end in a line and column when the value was read
// with positions, and without them otherwise.
enum class Color { red, dark_green, blue };
// The position in this list is the enumerator's value, so order and length must follow Color:
// "dark_green" at index 1 decodes to Color::dark_green.
constexpr std::array<std::string_view, 3> kColorNames{"red", "dark_green", "blue"};
// The last argument is what stands after "expected" when the JSON has the wrong kind, as for the
// number 3. An unknown name lists kColorNames instead.
Status decode_json(const json::Value& v, Color& out) { return json::decode_enum(v, out, kColorNames, "enum Color"); }

struct Item {
  std::string name;
  // A missing key and an explicit null both leave it empty.
  std::optional<std::uint32_t> count;
  // The initialisers from here on are the defaults for missing keys. They do not cover null:
  // "flag":null is an error.
  bool flag = true;
  float ratio = 0.5f;
  std::vector<std::string> tags;
  Color color = Color::red;
};

Status decode_json(const json::Value& v, Item& out) {
  // The order of this list is the order of the array form, so ["a", 3] fills name and count; a new
  // field belongs at the end unless the array form is to change. The number of names appears in
  // the message "expected struct Item with 6 elements".
  json::RecordReader r(v, "struct Item", {"name", "count", "flag", "ratio", "tags", "color"});
  // Fields are read into a local, and out is assigned only after finish has succeeded, so an error
  // halfway leaves the caller's Item as it was.
  Item it;
  TRY(r.required("name", it.name));
  TRY(r.optional("count", it.count));
  TRY(r.defaulted("flag", it.flag));
  TRY(r.defaulted("ratio", it.ratio));
  TRY(r.defaulted("tags", it.tags));
  TRY(r.defaulted("color", it.color));
  TRY(r.finish());
  out = std::move(it);
  return {};
}

}  // namespace sample

namespace {

struct DecodeCase {
  std::string text;
  std::string error;                             // empty: decoded
  // Every case without an error text needs one, because calling an empty std::function throws.
  std::function<void(const sample::Item&)> check;  // for decoded cases
};

TEST(JsonDecode, RecordRules) {
  using sample::Color;
  using sample::Item;
  // Columns count from 1. A wrong scalar is reported at its last character and a wrong object at
  // its opening brace: the true in {"name":true} covers columns 9 to 12 and gives 12, while the {}
  // after "tags" opens at column 20 and gives 20. A missing field is reported at the closing
  // brace, so {"count":1} gives 11.
  const DecodeCase cases[] = {
      {R"({"name":"a"})", "",
       [](const Item& i) {
         EXPECT_EQ(i.name, "a");
         EXPECT_FALSE(i.count);
         EXPECT_TRUE(i.flag);
         EXPECT_EQ(i.ratio, 0.5f);
         EXPECT_EQ(i.color, Color::red);
       }},
      {R"({"count":null,"name":"a","zzz":1,"zzz":[{"x":[]}]})", "", [](const Item& i) { EXPECT_FALSE(i.count); }},
      {R"({"name":"a","count":7,"flag":false,"ratio":1,"tags":["x","y"],"color":"dark_green"})", "",
       [](const Item& i) {
         EXPECT_EQ(i.count, 7u);
         EXPECT_FALSE(i.flag);
         // The text holds the integer 1; a whole number is accepted for a float, though 1.5 is not
         // accepted for the integer count.
         EXPECT_EQ(i.ratio, 1.0f);
         EXPECT_EQ(i.tags, (std::vector<std::string>{"x", "y"}));
         EXPECT_EQ(i.color, Color::dark_green);
       }},
      {R"({"name":"a","color":{"blue":null}})", "", [](const Item& i) { EXPECT_EQ(i.color, Color::blue); }},
      {R"({"name":"a","ratio":0.1})", "", [](const Item& i) { EXPECT_EQ(i.ratio, 0.1f); }},
      // the array form: fields in declaration order, missing trailing ones take their defaults
      {R"(["a", 3])", "",
       [](const Item& i) {
         EXPECT_EQ(i.name, "a");
         EXPECT_EQ(i.count, 3u);
         EXPECT_TRUE(i.flag);
       }},
      {R"(["a", null, false])", "", [](const Item& i) { EXPECT_FALSE(i.flag); }},
      {"[]", "invalid length 0, expected struct Item with 6 elements at line 1 column 2"},
      {R"(["a",null,true,1,[],"red",7])", "invalid length 7, expected fewer elements in array at line 1 column 1"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 23"},
      {R"({"name":"a","flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {R"({"name":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"name":"a","ratio":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 23"},
      {R"({"name":"a","ratio":1e39})", "invalid value: floating point `1e+39`, expected f32 at line 1 column 24"},
      {R"({"name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"name":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"name":"a","tags":["x",1]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"name":"a","color":"green"})",
       "unknown variant `green`, expected one of `red`, `dark_green`, `blue` at line 1 column 27"},
      {R"({"name":"a","color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `dark_green`, `blue` at line 1 column 25"},
      {R"({"name":"a","color":3})", "invalid type: integer `3`, expected enum Color at line 1 column 21"},
      {"5", "invalid type: integer `5`, expected struct Item at line 1 column 1"},
      {"null", "invalid type: null, expected struct Item at line 1 column 4"},
      {"\"a\"", "invalid type: string \"a\", expected struct Item at line 1 column 3"},
      {"{\"name\":\"a\"} x", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = json::decode_text<Item>(c.text);
    if (c.error.empty()) {
      // ASSERT ends the test here, because the next line reads the value. gtest evaluates the
      // streamed part only on failure, so error() is not called on a result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      c.check(*r);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(JsonDecode, IntegerRanges) {
  // zero only carries the target type into the lambda, where decltype turns it into T; its value
  // is not used.
  auto check = [](auto zero, std::string_view text, std::string_view error) {
    using T = decltype(zero);
    // Without positions the messages end after the expected type, which keeps the table free of
    // columns.
    auto r = json::decode_text<T>(text, json::ParseOptions{.positions = false});
    if (error.empty()) {
      EXPECT_TRUE(r.has_value()) << text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error(), error) << text;
    }
  };
  check(std::uint8_t{}, "255", "");
  check(std::uint8_t{}, "256", "invalid value: integer `256`, expected u8");
  check(std::int32_t{}, "-2147483648", "");
  check(std::int32_t{}, "-2147483649", "invalid value: integer `-2147483649`, expected i32");
  check(std::int32_t{}, "2147483648", "invalid value: integer `2147483648`, expected i32");
  check(std::int64_t{}, "-9223372036854775808", "");
  // The number still fits an unsigned 64-bit integer, so it is read as an integer and fails on the
  // range of i64, not on its type.
  check(std::int64_t{}, "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64");
  check(std::uint64_t{}, "18446744073709551615", "");
  // One more than the largest u64 is read as a float, so the message speaks of a wrong type and
  // shows the rounded 1.8446744073709552e+19.
  check(std::uint64_t{}, "18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  check(std::uint64_t{}, "1.0", "invalid type: floating point `1.0`, expected u64");
  check(double{}, "7", "");
  // As a double this lies slightly above the largest float, about 3.40282347e38, and rounds to it.
  // A range check made before rounding would refuse it.
  check(float{}, "3.4028235e38", "");
}

TEST(JsonDecode, ExplicitDecodersMapsAndPositionlessValues) {
  // A repeated map key is no error: the later value wins.
  auto m = json::decode_text<std::map<std::string, bool>>(R"({"p":true,"q":false,"p":false})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, bool>{{"p", false}, {"q", false}}));

  // Values that did not come from text carry no position.
  auto v = json::Value::from_json(nlohmann::ordered_json::parse(R"({"count":1})"));
  sample::Item item;
  EXPECT_EQ(decode_json(v, item).error(), "missing field `name`");
  auto text = json::decode_text<sample::Item>(R"({"count":1})", json::ParseOptions{.positions = false});
  EXPECT_EQ(text.error(), "missing field `name`");

  // A record decoder given as a function.
  auto upper = [](const json::Value& v) -> Result<std::string> {
    if (!v.is_string()) return talvora_offline_lib::err(json::invalid_type(v, "a string"));
    return v.as_string() + "!";
  };
  // Handed to decode_text in place of the decoder for std::string, so the text has to be a record
  // with one field, in object or array form. The field itself goes through upper, which adds the
  // "!".
  auto decode = [&](const json::Value& v) -> Result<std::string> {
    json::RecordReader r(v, "struct Wrap", {"inner"});
    std::string s;
    TRY(r.required("inner", s, upper));
    TRY(r.finish());
    return s;
  };
  // value_or turns a failed decode into an ordinary mismatch instead of an access to a value that
  // is not there.
  EXPECT_EQ(json::decode_text<std::string>(R"({"inner":"hi"})", decode).value_or(""), "hi!");
  EXPECT_EQ(json::decode_text<std::string>(R"(["hi"])", decode).value_or(""), "hi!");
  // Column 20 is the closing quote of the second "inner", so the message points at the repeated
  // key and not at its value.
  EXPECT_EQ(json::decode_text<std::string>(R"({"inner":"a","inner":"b"})", decode).error(),
            "duplicate field `inner` at line 1 column 20");
}

TEST(JsonDecode, UnknownVariantListsNames) {
  const std::array<std::string_view, 1> one{"a"};
  const std::array<std::string_view, 2> two{"a", "b"};
  const std::array<std::string_view, 3> three{"a", "b", "c"};
  EXPECT_EQ(json::unknown_variant("x", one, {}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", two, {}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", three, {1, 2}), "unknown variant `x`, expected one of `a`, `b`, `c` at line 1 column 2");
}

}  // namespace
