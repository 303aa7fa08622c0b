// Oniguruma with UTF-8 and Unicode properties, through the privately loaded library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/onig_regex.hpp"

namespace {

using talvora_offline_lib::util::OnigRegex;

TEST(Oniguruma, LetterPropertyMatchesNonAsciiLettersOnly) {
  auto re = OnigRegex::compile(R"(\A\p{L}+\z)");
  ASSERT_TRUE(re.has_value()) << re.error();

  struct Case {
    std::string text;
    bool letters;
  };
  const std::vector<Case> cases = {
      {"é", true},  {"Straße", true}, {"Ж", true},  {"日本語", true}, {"word", true},
      {"7", false}, {"٣", false} /* Arabic-Indic digit */,    {"a1", false}, {"é!", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(re->search(c.text).has_value(), c.letters) << c.text;
}

TEST(Oniguruma, FindAllGivesByteOffsetsAndSurvivesEmptyMatches) {
  auto words = OnigRegex::compile(R"(\p{L}+)");
  ASSERT_TRUE(words.has_value());
  auto m = words->find_all("Grüße, Welt!");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].begin, 0u);
  EXPECT_EQ(m[0].end, 7u);  // "Grüße" is 7 bytes
  EXPECT_EQ(m[1].begin, 9u);

  auto empty = OnigRegex::compile("x*");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->find_all("éa").size(), 3u);  // before é, before a, at the end

  auto bad = OnigRegex::compile("(");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("regex (: ")) << bad.error();
}

TEST(Oniguruma, PosixRegexStaysGlibcs) {
  // GoogleTest's regex matchers use POSIX regex: they must keep working with Oniguruma loaded.
  ASSERT_TRUE(OnigRegex::compile("a").has_value());
  EXPECT_THAT("abc123", ::testing::MatchesRegex("[a-c]+[0-9]+"));
}

}  // namespace
