// UUIDs, SHA-256 and the Unicode helpers.
#include <gtest/gtest.h>

#include <set>

#include "support/test_support.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace util = talvora_offline_lib::util;

namespace {

TEST(Uuid, VersionFourLowercaseAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = util::new_uuid_v4();
    ASSERT_TRUE(util::is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, Recognition) {
  const std::pair<const char*, bool> cases[] = {
      {"0b3c9f0e-5d1a-4c2b-9a7e-3f2d1c0b9a8e", true},  {"0B3C9F0E-5D1A-4C2B-9A7E-3F2D1C0B9A8E", true},
      {"0b3c9f0e5d1a4c2b9a7e3f2d1c0b9a8e", false},     {"{0b3c9f0e-5d1a-4c2b-9a7e-3f2d1c0b9a8e}", false},
      {"0b3c9f0e-5d1a-4c2b-9a7e-3f2d1c0b9a8", false},  {"0b3c9f0e-5d1a-4c2b-9a7e_3f2d1c0b9a8e", false},
      {"0b3c9f0g-5d1a-4c2b-9a7e-3f2d1c0b9a8e", false}, {"", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(util::is_uuid(text), ok) << text;
}

TEST(Sha256, KnownDigestsAndStreamingFile) {
  EXPECT_EQ(util::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  talvora_test::TempDir dir;
  std::string big(3 * (1 << 20) + 17, 'a');  // crosses the read block size
  talvora_test::write_file(dir / "big", big);
  EXPECT_EQ(util::sha256_file(dir / "big").value(), util::sha256_hex(big));
  util::Sha256 pieces;
  pieces.update(big.substr(0, 5));
  pieces.update(big.substr(5));
  EXPECT_EQ(pieces.finish_hex(), util::sha256_hex(big));
  EXPECT_TRUE(util::sha256_file(dir / "none").error().starts_with("sha256 "));
  EXPECT_FALSE(util::sha256_file(dir.path()).has_value());
}

TEST(Unicode, LowerCaseIsFullAndLocaleIndependent) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello WORLD", "hello world"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},                   // ÀÉÎ
      {"\xCE\x8C\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x8C\xCF\x83\xCE\xBF\xCF\x82"},  // ΌΣΟΣ -> όσος (final sigma)
      {"\xC4\xB0", "i\xCC\x87"},                                                   // İ -> i + combining dot (root rules)
      {"I", "i"},                                                                  // not the Turkish dotless ı
  };
  for (auto [in, out] : cases) EXPECT_EQ(util::to_lower(in), out) << in;
}

TEST(Unicode, Utf8Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {std::string("a\0b", 3), true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut
      {"\x80", false},              // stray continuation
      {"\xFF", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(util::is_valid_utf8(text), ok) << testing::PrintToString(text);
  EXPECT_EQ(util::utf8_error_offset("ab\xC3\xA9\xFF"), 4u);
}

// Valid text counts the same under both rules; broken bytes are one U+FFFD each, or count by their
// lead byte as a byte-wise scanner sees them.
TEST(Unicode, Utf16LengthCountsBrokenBytesByTheRuleAskedFor) {
  struct Case {
    std::string text;
    std::int64_t replacement;
    std::int64_t lead_bytes;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"plain", 5, 5},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4, 4},  // é € and an emoji (two units)
      {"\x80", 1, 0},                                  // stray continuation
      {"\xE2\x82", 2, 1},                              // cut
      {"\xC0\xAF", 2, 1},                              // overlong
      {"\xFF", 1, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utf16_length(c.text), c.replacement) << testing::PrintToString(c.text);
    EXPECT_EQ(util::utf16_length(c.text, util::IllFormedBytes::lead_bytes), c.lead_bytes)
        << testing::PrintToString(c.text);
  }
}

// What a reader cannot see goes; what a script or an emoji needs to be written stays.
TEST(Unicode, StripInvisibleControlsKeepsWhatScriptsNeed) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Anna \u200FThompson", "Anna Thompson"},                                    // right-to-left mark
      {"\u061C\u0645\u0631\u062D\u0628\u0627", "\u0645\u0631\u062D\u0628\u0627"},  // Arabic letter mark
      {"a\u200Bb\u2060c\uFEFFd\u00ADe", "abcde"},  // zero-width space, word joiner, BOM, soft hyphen
      {"\u202Eevil\u202C \u2066x\u2069 \u200Ey", "evil x y"},  // override, isolate, left-to-right mark
      {"ok\U000E0041\U000E0042\U000E007F", "ok"},              // tags that hide text
      {"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",  // England's flag
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
      {"\U0001F3F4\U000E0067x", "\U0001F3F4x"},  // a flag run without its end is not one
      {"\u0915\u094D\u200D\u0937 \u0645\u06CC\u200C\u062E\u0648\u0627\u0645",  // ZWJ, ZWNJ
       "\u0915\u094D\u200D\u0937 \u0645\u06CC\u200C\u062E\u0648\u0627\u0645"},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467 \u2764\uFE0F", "\U0001F468\u200D\U0001F469\u200D\U0001F467 \u2764\uFE0F"},
      {"line\none\ttab\r\n", "line\none\ttab\r\n"},
      {std::string("a\0b\x1B[31m\x7F", 9) + "\u0085c", "ab[31mc"},  // C0, DEL, C1
      {"bad\xFF\xE2\x80" "bytes", "bad\xFF\xE2\x80" "bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::strip_invisible_controls(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
