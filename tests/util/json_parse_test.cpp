// The strict JSON reader: syntax errors with their line and column, repeated keys kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace json = talvora_offline_lib::util::json;

namespace {

// Checks the strict parser first with texts that must be accepted or refused with an exact
// message, then through the values it builds from accepted text. Those values are looked at
// through lookups, the member list, positions and conversion to nlohmann's type. Repeated keys
// stay in the member list, while find and to_json settle on the later value.
struct ParseCase {
  std::string text;
  std::string error;  // empty: accepted
};

TEST(JsonParse, SyntaxErrorsNameThePosition) {
  // Columns count from 1 in each line. A text that breaks off names its last character, so {"a":
  // gives column 5 and an empty text column 0. The last two rows fix the depth limit: 128 nested
  // lists pass, and the 129th bracket is refused where it opens.
  const ParseCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"{}\nx", "trailing characters at line 2 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n\n \t\r\n", ""},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ok \xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // an encoded surrogate
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},            // a cut sequence
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                  // no byte-order mark
      {std::string(128, '[') + std::string(128, ']'), ""},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(JsonParse, ValuesAndEscapes) {
  auto v = json::parse(R"({"s":"q\"b\\s\/t\tn\n\u00e9\ud83d\ude00\u0000", "i":-12, "u":18446744073709551615,
                           "big":18446744073709551616, "f":1.5e2, "z":-0, "t":true, "n":null})");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->find("s")->as_string(), std::string("q\"b\\s/t\tn\n\xc3\xa9\xf0\x9f\x98\x80\0", 17));
  EXPECT_EQ(v->find("i")->as_int(), -12);
  // The largest 64-bit value has to come back exactly; a detour through double would round it up.
  EXPECT_EQ(v->find("u")->as_uint(), 18446744073709551615ull);
  EXPECT_EQ(v->find("big")->type(), json::Value::Type::floating);  // beyond 64 bits: a float
  EXPECT_EQ(v->find("f")->as_double(), 150.0);
  EXPECT_EQ(v->find("z")->type(), json::Value::Type::unsigned_integer);  // -0 is zero
  EXPECT_TRUE(v->find("t")->as_bool());
  EXPECT_TRUE(v->find("n")->is_null());
}

TEST(JsonParse, KeepsRepeatedKeysAndPositions) {
  auto v = json::parse("{\"a\": 1,\n \"b\": [true],\n \"a\": \"x\"}");
  ASSERT_TRUE(v.has_value());
  const auto& members = v->members();
  // ASSERT, because the lines below index the members up to 2.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[2].key, "a");
  EXPECT_EQ(v->find("a")->as_string(), "x");  // the later value wins for lookups
  EXPECT_EQ(members[2].key_pos.line, 3u);
  // A key's position is its closing quote: the third line starts with a space, so "a" covers
  // columns 2 to 4.
  EXPECT_EQ(members[2].key_pos.column, 4u);
  const json::Value& b = members[1].value;
  EXPECT_EQ(b.begin().line, 2u);
  EXPECT_EQ(b.begin().column, 7u);
  // The list covers columns 7 to 12 of its line; end names the closing bracket itself, not the
  // place behind it.
  EXPECT_EQ(b.end().column, 12u);
  // The nlohmann form has one member per key, the later value in the first key's place.
  EXPECT_EQ(v->to_json().dump(), R"({"a":"x","b":[true]})");
}

TEST(JsonParse, ConvertsFromTheTeamType) {
  // ordered_json keeps the order of insertion, so "z" stays before "a"; nlohmann's default type
  // would sort the keys.
  auto j = nlohmann::ordered_json::parse(R"({"z":[1,-2,2.5,"s",null,false],"a":{}})");
  json::Value v = json::Value::from_json(j);
  EXPECT_FALSE(v.begin().known());
  EXPECT_EQ(v.members()[0].key, "z");
  EXPECT_EQ(v.to_json(), j);
  auto parsed = json::parse(j.dump());
  ASSERT_TRUE(parsed.has_value());
  // parsed comes from text and v does not, so this equality holds only as long as comparing values
  // leaves positions out.
  EXPECT_EQ(*parsed, v);
}

}  // namespace
