// Reading the export options from the JSON the front end sends, and the format names.
#include <gtest/gtest.h>

#include "export/export_options.hpp"
#include "util/json.hpp"

namespace {

namespace ex = talvora_offline_lib::export_;
namespace json = talvora_offline_lib::util::json;

// One input that must be accepted. The expected options are compared whole, so a field that a case
// leaves out stands for its default value, not for "don't care".
struct OptionsCase {
  const char* name;
  const char* json;
  ex::ExportOptions expected;
};

TEST(ExportOptions, ReadsObjectsAndArraysWithDefaults) {
  const ex::ExportOptions defaults;
  // Objects go by key and arrays by place: [2.5, false] fills the offset and the speaker-name
  // switch, and the four places after them keep their defaults. An unknown key may even come
  // twice, while a known one may not (see the refusals below).
  const OptionsCase cases[] = {
      {"empty object", "{}", defaults},
      {"empty array", "[]", defaults},
      {"integer offset", R"({"offsetSeconds": 5})", {.offset_seconds = 5.0}},
      {"negative offset", R"({"offsetSeconds": -2})", {.offset_seconds = -2.0}},
      {"unknown keys ignored", R"({"foo": 1, "foo": 2, "privacy": "blocked"})", {.privacy = ex::PrivacyMode::blocked}},
      {"every field",
       R"({"offsetSeconds": 1.5, "includeSpeakerNames": false, "colorSpeakers": false,
           "includeEndTimecode": true, "privacy": "original", "codeTable": "full"})",
       {1.5, false, false, true, ex::PrivacyMode::original, ex::CodeTableMode::full, std::nullopt}},
      {"short array", R"([2.5, false])", {.offset_seconds = 2.5, .include_speaker_names = false}},
      {"full array", R"([0, true, false, true, "blocked", "codes"])",
       {0.0, true, false, true, ex::PrivacyMode::blocked, ex::CodeTableMode::codes, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.name;
    auto got = ex::deserialize_export_options(*value);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
    // No key or array place in these cases sets timecode, so it has to stay empty even when all
    // the other fields are given.
    EXPECT_FALSE(got->timecode) << c.name;
  }
}

TEST(ExportOptions, RefusesWithTheReadersErrorTexts) {
  // Each text is valid JSON, so the refusal has to come from the options reader, not from the
  // parser. Null does not count as an absent field, a number in quotes is not converted, and an
  // array may hold six values at most, so seven fail by length.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: null, expected struct ExportOptions"},
      {"\"coded\"", "invalid type: string \"coded\", expected struct ExportOptions"},
      {R"({"privacy": "Coded"})",
       "unknown variant `Coded`, expected one of `original`, `coded`, `blocked`"},
      {R"({"codeTable": "all"})", "unknown variant `all`, expected one of `none`, `codes`, `full`"},
      {R"({"privacy": "coded", "privacy": "blocked"})", "duplicate field `privacy`"},
      {R"({"includeSpeakerNames": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"offsetSeconds": "5"})", "invalid type: string \"5\", expected f64"},
      {R"({"privacy": null})", "invalid type: null, expected enum PrivacyMode"},
      {R"([0, true, true, false, "coded", "none", 1])", "invalid length 7"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    auto got = ex::deserialize_export_options(*value);
    ASSERT_FALSE(got) << text;
    // Only a part of the message is compared, so the reader may put more text around it.
    EXPECT_NE(got.error().find(expected), std::string::npos) << text << " gave: " << got.error();
  }
}

TEST(ExportOptions, FormatNamesRoundTripAndUnknownNamesFail) {
  for (const char* name : {"txt", "srt", "vtt", "docx", "csv", "json", "pdf", "maxqda_docx", "nvivo_csv"}) {
    auto format = ex::parse_export_format(name);
    ASSERT_TRUE(format) << name;
    EXPECT_EQ(ex::export_format_name(*format), name);
  }
  // Format names are matched with their case: "txt" is known, "TXT" is not.
  auto bad = ex::parse_export_format("TXT");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unknown variant `TXT`"), std::string::npos) << bad.error();
}

}  // namespace
