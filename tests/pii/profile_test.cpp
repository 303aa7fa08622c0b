// Normalisation of the personal-data profile: one entry per category in order, usable prefixes
// kept, unusable and repeated ones replaced; and categories named in free text.
#include <gtest/gtest.h>

#include "settings/pii_profile.hpp"

namespace {

namespace settings = talvora_offline_lib::settings;
using settings::Category;

// Joins the prefixes in stored order, so one string comparison checks their values, their order
// and the number of entries.
std::string prefixes(const settings::Profile& p) {
  std::string out;
  for (const auto& c : p.categories) out += (out.empty() ? "" : ",") + c.prefix;
  return out;
}

TEST(NormalizePiiProfile, PrefixesAndEntries) {
  // Rows of given entries and the expected prefixes. In the second, " r " is trimmed to "r", and
  // "R" then collides with it regardless of case, so the organization returns to "ORG". A prefix
  // may also take another category's default: person "org" pushes the organization to "ORG_", and
  // person "LOC" pushes the location to "LOCATION". Spaces, dots, slashes and nine characters are
  // refused, while eight two-byte letters pass, because length counts characters.
  const struct {
    std::vector<settings::CategoryConfig> given;
    const char* expected;
  } cases[] = {
      {{}, "P,ORG,LOC,E,T,ID,ACC,D,ROLE,AGE,X"},
      {{{Category::person, true, " r "}, {Category::org, true, "R"}}, "r,ORG,LOC,E,T,ID,ACC,D,ROLE,AGE,X"},
      {{{Category::person, true, "org"}}, "org,ORG_,LOC,E,T,ID,ACC,D,ROLE,AGE,X"},
      {{{Category::person, true, "LOC"}}, "LOC,ORG,LOCATION,E,T,ID,ACC,D,ROLE,AGE,X"},
      {{{Category::person, true, "P-1"}, {Category::org, true, "p_x"}, {Category::location, true, "\u00c4B"}},
       "P-1,p_x,\u00c4B,E,T,ID,ACC,D,ROLE,AGE,X"},
      {{{Category::person, true, "a b"}, {Category::org, true, "a.b"}, {Category::location, true, "a/b"},
        {Category::email, true, "ABCDEFGHI"}},
       "P,ORG,LOC,E,T,ID,ACC,D,ROLE,AGE,X"},
      {{{Category::person, true, "\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4"}},
       "\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4,ORG,LOC,E,T,ID,ACC,D,ROLE,AGE,X"},
  };
  for (const auto& c : cases) {
    settings::Profile in;
    in.categories = c.given;
    EXPECT_EQ(prefixes(settings::normalize_pii_profile(in)), c.expected);
  }

  settings::Profile twice;
  twice.policy = settings::PiiPolicy::participants;
  twice.categories = {{Category::email, false, "M"}, {Category::email, true, "N"}};
  const auto out = settings::normalize_pii_profile(twice);
  EXPECT_EQ(out.policy, settings::PiiPolicy::participants);
  // The first of two entries for a category wins whole, flag included: "M" with false stays and
  // "N" with true is dropped.
  EXPECT_EQ(out.categories[3], (settings::CategoryConfig{Category::email, false, "M"}));
  // Categories not given get their default entry, and the default flag differs: false for date,
  // true for id.
  EXPECT_EQ(out.categories[7], (settings::CategoryConfig{Category::date, false, "D"}));
  EXPECT_EQ(out.categories[5], (settings::CategoryConfig{Category::id, true, "ID"}));
  EXPECT_EQ(settings::normalize_pii_profile(settings::Profile{}), settings::default_pii_profile());
}

TEST(ParseCategory, FreeText) {
  EXPECT_EQ(settings::parse_category(" person "), Category::person);
  EXPECT_EQ(settings::parse_category("Account"), Category::account);
  // Surrounding spaces and letter case are ignored, but the word must match in full.
  EXPECT_EQ(settings::parse_category("persons"), std::nullopt);
  EXPECT_EQ(settings::parse_category(""), std::nullopt);
}

}  // namespace
