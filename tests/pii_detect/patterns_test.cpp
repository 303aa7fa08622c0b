// Pattern detectors: the hits one text gives (checks, ordering, overlaps, UTF-16 offsets), their
// registration in a registry, and linear time on hostile text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "pii/registry_ops.hpp"
#include "pii_detect/patterns.hpp"

namespace {

namespace pp = talvora_offline_lib::pii_detect;
namespace reg = talvora_offline_lib::pii;
namespace settings = talvora_offline_lib::settings;
using Cat = reg::PiiCategory;

struct Expected {
  std::string surface;
  Cat category;
  bool weak = false;
};

std::string describe(const std::vector<pp::PatternHit>& hits) {
  std::string out;
  for (const auto& h : hits) {
    out += "[" + h.surface + " " + std::string(reg::category_name(h.category)) + (h.weak ? " weak" : "") + " " +
           std::to_string(h.start) + "-" + std::to_string(h.end) + "]";
  }
  return out;
}

TEST(PatternDetectors, HitsOfEachFormat) {
  const struct {
    const char* text;
    std::vector<Expected> expected;
  } cases[] = {
      {"GB82 WEST 1234 5698 7654 32", {{"GB82 WEST 1234 5698 7654 32", Cat::account}}},
      {"IBAN GB82WEST12345698765432.", {{"GB82WEST12345698765432", Cat::account}}},
      {"gb82 west 1234 5698 7654 32", {}},                      // lower case is no IBAN
      {"GB83 WEST 1234 5698 7654 32", {}},                      // check digits wrong
      {"card 4111 1111 1111 1111 ok", {{"4111 1111 1111 1111", Cat::account}}},
      {"4111111111111111", {{"4111111111111111", Cat::account}}},  // beats the weak digit run
      {"bsn 111222333", {{"111222333", Cat::id}}},
      {"111222334", {}},                                         // eleven test fails
      {"000000000", {{"000000000", Cat::phone}}},                // no BSN, but a national phone
      {"012345672", {{"012345672", Cat::id}}},                   // also a 9-digit national phone: ID wins
      {"rr 85.07.30-123.35", {{"85.07.30-123.35", Cat::id}}},
      {"05102021271", {{"05102021271", Cat::id}}},               // born after 2000
      {"85073012336", {{"85073012336", Cat::id, true}}},         // check fails: a weak digit run
      {"ssn 123-45-6789", {{"123-45-6789", Cat::id}}},
      {"0612345678", {{"0612345678", Cat::phone}}},
      {"on 01.02.2023", {}},                                     // 8 digits: no phone
      {"call +31 6 12345678 now", {{"+31 6 12345678", Cat::phone}}},
      {"call (555) 123-4567", {{"(555) 123-4567", Cat::phone}}},
      {"+1 555 123 4567 890 13", {{"555 123 4567", Cat::phone}}},  // 16 digits: no international phone
      {"mail jan.0612345678@example.com", {{"jan.0612345678@example.com", Cat::email}}},
      {"mail a.b@example.org.", {{"a.b@example.org", Cat::email}}},
      {"mail a.b@example.c", {}},
      {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660\u0661",  // Arabic-Indic digits
       {{"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660\u0661", Cat::id, true}}},
      {"x0612345678", {}},                                       // no word boundary before
      {"\u00e90612345678", {}},                                  // a non-ASCII letter is a word character
  };
  for (const auto& c : cases) {
    const auto hits = pp::detect_patterns(c.text);
    ASSERT_EQ(hits.size(), c.expected.size()) << c.text << " -> " << describe(hits);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].surface, c.expected[i].surface) << c.text;
      EXPECT_EQ(hits[i].category, c.expected[i].category) << c.text;
      EXPECT_EQ(hits[i].weak, c.expected[i].weak) << c.text;
    }
    // A non-ASCII character elsewhere switches to the Unicode forms of the classes: same hits.
    const auto unicode = pp::detect_patterns(std::string(c.text) + " \u00e9");
    EXPECT_EQ(describe(unicode), describe(hits)) << c.text;
  }
}

// The expression takes a short word after an IBAN as one more group, and the check then fails on
// the longer text: the IBAN ends at the word boundary instead of being lost.
TEST(PatternDetectors, IbanFollowedByShortWordStopsAtTheBoundary) {
  for (const char* text : {"GB82 WEST 1234 5698 7654 32 EUR", "pay GB82WEST12345698765432 EUR 10",
                           "GB82 WEST 1234 5698 7654 32 100"}) {
    const auto hits = pp::detect_patterns(text);
    ASSERT_FALSE(hits.empty()) << text;
    EXPECT_EQ(hits[0].category, Cat::account) << text;
    EXPECT_TRUE(hits[0].surface == "GB82 WEST 1234 5698 7654 32" || hits[0].surface == "GB82WEST12345698765432")
        << describe(hits);
  }
}

TEST(PatternDetectors, OffsetsAreUtf16UnitsAndOverlapsAreDropped) {
  // An astral character counts two units, an accented letter one.
  const auto hits = pp::detect_patterns("\U0001F600 \u00e9 0612345678 and 4111111111111111");
  ASSERT_EQ(hits.size(), 2U) << describe(hits);
  EXPECT_EQ(hits[0].start, 5U);
  EXPECT_EQ(hits[0].end, 15U);
  EXPECT_EQ(hits[1].start, 20U);
  EXPECT_EQ(hits[1].end, 36U);
  EXPECT_EQ(hits[1].category, Cat::account);
  EXPECT_EQ(pp::digits_of("a1\u0662-3"), (std::vector<std::uint8_t>{1, 3}));
}

TEST(PatternDetectors, RegistrationCountsEnabledHitsAndSetsStatus) {
  reg::PiiRegistry registry;
  registry.profile = settings::normalize_pii_profile(settings::default_pii_profile());
  auto categories = registry.profile.categories;
  std::uint64_t counted = 0;
  const auto hits = pp::detect_patterns("0612345678, 111222333, 85073012336 and a@b.org");
  pp::register_pattern_hits(registry, hits, 4, 1000, categories, counted);
  EXPECT_EQ(counted, 4U);
  ASSERT_EQ(registry.entities.size(), 4U);
  for (const auto& e : registry.entities) {
    EXPECT_EQ(e.source, reg::EntitySource::pattern);
    EXPECT_EQ(e.first_position, 4);
    EXPECT_EQ(e.status, e.canonical == "85073012336" ? reg::EntityStatus::suggested : reg::EntityStatus::coded)
        << e.canonical;
  }

  // ID off: its hits are neither counted nor registered, yet still take their span from a phone.
  for (auto& c : categories) {
    if (c.category == settings::Category::id) c.enabled = false;
  }
  reg::PiiRegistry other;
  counted = 0;
  pp::register_pattern_hits(other, pp::detect_patterns("012345672"), 0, 1000, categories, counted);
  EXPECT_EQ(counted, 0U);
  EXPECT_TRUE(other.entities.empty());
}

// Hostile text grown 16 times takes about 16 times the matcher's steps, far from the 256 times
// quadratic work would take. Steps are counted, not timed, so a busy machine cannot decide the
// outcome; the time itself is in the pattern benchmark.
TEST(PatternDetectors, HostileTextTakesStepsInProportionToItsLength) {
  auto make = [](std::size_t size) {
    const std::string blocks[] = {std::string(997, '.'),    std::string(1009, '@'), std::string(1013, '7'),
                                  std::string(1019, '+'),   std::string(1021, ' '), "a.a.a.a.a.a.a.a.a.a.a@",
                                  "0 1 2 3 4 5 6 7 8 9 ",  "+1+1+1+1+1+1 00 00 00 ", "123-45-6789 ",
                                  "4111 1111 1111 1111 ", "GB82 WEST 1234 5698 7654 32 EUR ",
                                  "\u00e9\u0663\u0664\u0665 \u2009"};  // non-ASCII: the Unicode classes
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += blocks[i % std::size(blocks)];
    text.resize(size);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    while (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    return text;
  };
  auto steps = [](const std::string& text) {
    const std::uint64_t before = pp::pattern_steps();
    EXPECT_FALSE(pp::detect_patterns(text).empty());
    return pp::pattern_steps() - before;
  };
  // Counted matcher steps, not time: the same count on a loaded machine as on an idle one.
  const std::size_t small_size = 64'000;
  const std::uint64_t small_steps = steps(make(small_size));
  const std::uint64_t large_steps = steps(make(small_size * 16));
  // Linear work takes about 16 times the steps, quadratic work 256 times.
  EXPECT_GE(small_steps, small_size);
  EXPECT_GE(large_steps, 12 * small_steps) << "64 KB: " << small_steps << " steps, 1 MB: " << large_steps;
  EXPECT_LE(large_steps, 20 * small_steps) << "64 KB: " << small_steps << " steps, 1 MB: " << large_steps;
}

}  // namespace
