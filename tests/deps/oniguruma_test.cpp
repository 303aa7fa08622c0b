// Oniguruma with UTF-8 and Unicode properties, as the user-pattern matching uses it.
#include <gtest/gtest.h>

// glibc's <regex.h> (pulled in by GoogleTest) and oniguruma.h both define struct re_registers; the
// functions are extern "C", so renaming the struct in this file changes nothing at link time.
#define re_registers onig_re_registers
#include <oniguruma.h>
#undef re_registers

#include <string>
#include <vector>

namespace {

TEST(Oniguruma, LetterPropertyMatchesNonAsciiLettersOnly) {
  OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
  ASSERT_EQ(onig_initialize(encodings, 1), ONIG_NORMAL);

  const std::string pattern = R"(\A\p{L}+\z)";
  const auto* pat = reinterpret_cast<const OnigUChar*>(pattern.data());
  regex_t* reg = nullptr;
  OnigErrorInfo einfo;
  ASSERT_EQ(onig_new(&reg, pat, pat + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT,
                     &einfo),
            ONIG_NORMAL);

  struct Case {
    std::string text;
    bool letters;
  };
  const std::vector<Case> cases = {
      {"é", true},      {"Straße", true}, {"Ж", true}, {"日本語", true}, {"word", true},
      {"7", false},     {"٣", false} /* Arabic-Indic digit */,   {"a1", false}, {"é!", false}, {"", false},
  };
  OnigRegion* region = onig_region_new();
  for (const auto& c : cases) {
    const auto* s = reinterpret_cast<const OnigUChar*>(c.text.data());
    const auto* end = s + c.text.size();
    const int r = onig_search(reg, s, end, s, end, region, ONIG_OPTION_NONE);
    EXPECT_TRUE(r >= 0 || r == ONIG_MISMATCH) << "search error " << r;
    EXPECT_EQ(r >= 0, c.letters) << c.text;
  }
  onig_region_free(region, 1);
  onig_free(reg);
  onig_end();
}

}  // namespace
