// Per-run secret tokens: their form, and the comparison every loopback server checks them with.
#include <gtest/gtest.h>

#include <string>

#include "util/secret_token.hpp"

namespace {

namespace util = talvora_offline_lib::util;

TEST(SecretToken, FreshTokensAre64HexDigitsAndMatchOnlyThemselves) {
  const auto a = util::new_secret_token();
  const auto b = util::new_secret_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64U);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);

  // Only the last digit differs, and it stays a hex digit: an ending of 0 becomes 1, any other
  // ending becomes 0. The length and the first 63 characters still match, so a comparison that
  // stops early would accept it.
  std::string last_off = *a;
  last_off.back() = last_off.back() == '0' ? '1' : '0';
  struct Case {
    std::string given;
    std::string expected;
    bool matches;
  };
  // Two empty strings are equal yet must not match.
  for (const Case& c : {Case{*a, *a, true}, Case{last_off, *a, false}, Case{a->substr(0, 63), *a, false},
                        Case{*a + "0", *a, false}, Case{"", "", false}, Case{*b, *a, false}}) {
    EXPECT_EQ(util::secret_token_matches(c.given, c.expected), c.matches) << c.given << " / " << c.expected;
  }
}

}  // namespace
