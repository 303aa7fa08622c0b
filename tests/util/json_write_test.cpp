// The JSON writers: pretty layout, compact and sorted forms, string escapes, shortest numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace json = talvora_offline_lib::util::json;
using nlohmann::ordered_json;

namespace {

TEST(JsonWrite, PrettyLayout) {
  auto j = ordered_json::parse(R"({"b":{"x":[1,{"y":null}],"e":[],"o":{}},"a":"s"})");
  EXPECT_EQ(json::to_pretty(j),
            "{\n"
            "  \"b\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      {\n"
            "        \"y\": null\n"
            "      }\n"
            "    ],\n"
            "    \"e\": [],\n"
            "    \"o\": {}\n"
            "  },\n"
            "  \"a\": \"s\"\n"
            "}");
  EXPECT_EQ(json::to_pretty(ordered_json::object()), "{}");
  EXPECT_EQ(json::to_pretty(ordered_json::array()), "[]");
  EXPECT_EQ(json::to_pretty(ordered_json(5)), "5");
}

TEST(JsonWrite, CompactAndSorted) {
  auto j = ordered_json::parse(R"({"b":1,"a":{"d":[1,2.5,-3],"c":null,"B":true}})");
  EXPECT_EQ(json::to_compact(j), R"({"b":1,"a":{"d":[1,2.5,-3],"c":null,"B":true}})");
  EXPECT_EQ(json::to_sorted_compact(j), R"({"a":{"B":true,"c":null,"d":[1,2.5,-3]},"b":1})");
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  json::escape_string(out, "q\"b\\ t\t\x01\x1f\b\f\r\n/\xc3\xa9\x7f");
  EXPECT_EQ(out, "\"q\\\"b\\\\ t\\t\\u0001\\u001f\\b\\f\\r\\n/\xc3\xa9\x7f\"");
  out.clear();
  json::escape_string(out, "a\xff" "b\xe2\x82");  // not UTF-8: replaced, so the document stays valid
  EXPECT_EQ(out, "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(JsonWrite, ShortestNumbers) {
  struct Case {
    double value;
    const char* text;
  };
  const Case f64_cases[] = {
      {0.1, "0.1"},       {3.0, "3.0"},           {100.0, "100.0"},     {-0.0, "-0.0"},
      {0.0, "0.0"},       {1.5e-7, "1.5e-7"},     {0.00001, "0.00001"}, {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},     {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e300, "1.5e+300"},
      {123.456, "123.456"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : f64_cases) EXPECT_EQ(json::format_f64(c.value), c.text) << c.text;

  struct FCase {
    float value;
    const char* text;
  };
  const FCase f32_cases[] = {{0.1f, "0.1"}, {0.6f, "0.6"}, {1.0f, "1.0"}, {0.5f, "0.5"}, {3.4028235e38f, "3.4028235e+38"},
                             {1e-7f, "1e-7"}};
  for (const auto& c : f32_cases) EXPECT_EQ(json::format_f32(c.value), c.text) << c.text;

  // A float kept in a tree through widen_f32 prints short and reads back as the same float.
  EXPECT_EQ(json::to_compact(ordered_json(json::widen_f32(0.6f))), "0.6");
  EXPECT_EQ(json::to_compact(ordered_json(static_cast<double>(0.6f))), "0.6000000238418579");
  for (float f : {0.6f, 1e-7f, 123456.79f, 3.4028235e38f}) EXPECT_EQ(static_cast<float>(json::widen_f32(f)), f);

  json::Writer w(json::Writer::Style::compact);
  w.begin_array().f32(0.6f).f64(0.6).integer(-3).unsigned_integer(18446744073709551615ull).end_array();
  EXPECT_EQ(w.str(), "[0.6,0.6,-3,18446744073709551615]");
}

TEST(JsonWrite, WrittenDocumentsReadBack) {
  auto j = ordered_json::parse(R"({"s":"é\u0001\"\\","n":[1.5e-7,1e16,-2,0.1],"o":{"k":[{}]}})");
  for (const auto& text : {json::to_pretty(j), json::to_compact(j), json::to_sorted_compact(j)}) {
    auto back = json::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    // compared without regard to key order, which the sorted form changes
    EXPECT_EQ(nlohmann::json::parse(back->to_json().dump()), nlohmann::json::parse(j.dump())) << text;
  }
}

}  // namespace
