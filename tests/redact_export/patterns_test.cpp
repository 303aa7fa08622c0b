// The pattern finders on the shapes they must find and the near misses they must not, with
// offsets in UTF-16 code units.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "redact_export/patterns.hpp"

namespace {

namespace re = talvora_offline_lib::redact_export;

using Finder = std::vector<re::PiiSpan> (*)(std::string_view);

// One table row: the finder runs on `text`, which is UTF-8, and must return exactly `spans`. An
// empty list makes the row a near miss, where one returned span is a failure.
struct Case {
  // Becomes the last part of the test's name, as in
  // `Table/Finders.FindExactlyTheseSpans/email_comma`, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  Finder finder;
  std::string text;
  // The end is exclusive. In `email_after_emoji` the emoji takes four bytes but two UTF-16 units,
  // so the nine-character address spans 2 to 11.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // UTF-16 start, end
};

class Finders : public ::testing::TestWithParam<Case> {};

TEST_P(Finders, FindExactlyTheseSpans) {
  const Case& c = GetParam();
  std::vector<std::pair<std::size_t, std::size_t>> got;
  for (const auto& s : c.finder(c.text)) {
    EXPECT_EQ(s.confidence, 1.0f);
    got.emplace_back(s.start, s.end);
  }
  // Compares whole vectors, so a missing, extra or reordered span fails; expected spans must be
  // listed in the order the finder returns them.
  EXPECT_EQ(got, c.spans) << c.text;
}

// It is 19 characters long with its spaces, which gives the bounds 5 to 24 after "card ". Raising
// the last digit to 8 breaks the checksum, as `card_bad_check_digit` relies on.
const std::string kCard = "4539 1488 0343 6467";  // passes the Luhn check

// The finders are tested one at a time, so their results may overlap: the phone finder also takes
// a date and the 123-45-6789 shape that the SSN finder claims. Many rows pin where a match stops:
// a full stop, hyphen or separator after it stays outside, and the IBAN ends at 32, before " EUR".
INSTANTIATE_TEST_SUITE_P(
    Table, Finders,
    ::testing::Values(
        Case{"email_three_labels", re::find_email_spans, "mail jo.anne@mail.example.org now", {{5, 29}}},
        Case{"email_full_stop_ends_it", re::find_email_spans, "Write to anna@example.com.", {{9, 25}}},
        Case{
            "email_then_sentence", re::find_email_spans, "jo@ex.com. Then anna@mail.ex.org... bye", {{0, 9}, {16, 32}}},
        Case{"email_then_hyphen", re::find_email_spans, "jo@ex-ample.org- ok", {{0, 15}}},
        Case{"email_two_dots", re::find_email_spans, "jo@ex..org", {}},
        Case{"email_comma", re::find_email_spans, "jo@example.org, then", {{0, 14}}},
        Case{"email_no_dot", re::find_email_spans, "jo@localhost", {}},
        Case{"email_short_tld", re::find_email_spans, "jo@example.c", {}},
        Case{"email_digit_tld", re::find_email_spans, "jo@example.c0m", {}},
        Case{"email_after_emoji", re::find_email_spans, "\xF0\x9F\x98\x80jo@ex.com", {{2, 11}}},
        Case{"email_after_umlaut", re::find_email_spans, "\xC3\x9cjo@ex.com", {{1, 10}}},
        Case{"phone_international", re::find_phone_spans, "call +44 20 7946 0958 now", {{5, 21}}},
        Case{"phone_parenthesised", re::find_phone_spans, "(555) 123-4567", {{0, 14}}},
        Case{"phone_date", re::find_phone_spans, "on 2024-05-06", {{3, 13}}},
        Case{"phone_seven_then_text", re::find_phone_spans, "5551234 ok", {{0, 7}}},
        Case{"phone_seven_at_end", re::find_phone_spans, "dial 5551234", {}},
        Case{"phone_ssn_shape", re::find_phone_spans, "123-45-6789", {{0, 11}}},
        Case{"ssn_found", re::find_ssn_spans, "id 123-45-6789.", {{3, 14}}},
        Case{"ssn_area_899", re::find_ssn_spans, "899-00-0000", {{0, 11}}},
        Case{"ssn_area_000", re::find_ssn_spans, "000-12-3456", {}},
        Case{"ssn_area_666", re::find_ssn_spans, "666-12-3456", {}},
        Case{"ssn_area_900", re::find_ssn_spans, "900-12-3456", {}},
        Case{"ssn_digit_before", re::find_ssn_spans, "1123-45-6789", {}},
        Case{"ssn_digit_after", re::find_ssn_spans, "123-45-67890", {}},
        Case{"card_groups", re::find_card_number_spans, "card " + kCard + " ok", {{5, 24}}},
        Case{"card_trailing_separators", re::find_card_number_spans, kCard + " -", {{0, 19}}},
        Case{"card_bad_check_digit", re::find_card_number_spans, "4539 1488 0343 6468", {}},
        Case{"card_twelve_digits", re::find_card_number_spans, "453914880343", {}},
        Case{"card_twenty_digits", re::find_card_number_spans, "45391488034364670000", {}},
        Case{"iban_groups_then_a_word", re::find_iban_spans, "IBAN GB82 WEST 1234 5698 7654 32 EUR ok", {{5, 32}}},
        Case{"iban_solid", re::find_iban_spans, "NL91ABNA0417164300.", {{0, 18}}},
        Case{"iban_lower_case", re::find_iban_spans, "de89 3704 0044 0532 0130 00", {{0, 27}}},
        Case{"iban_bad_check", re::find_iban_spans, "GB83 WEST 1234 5698 7654 32", {}},
        Case{"iban_inside_a_word", re::find_iban_spans, "XGB82WEST12345698765432", {}},
        Case{"iban_too_short", re::find_iban_spans, "GB82 WEST 12", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf16Offset, CountsSurrogatePairsTwiceAndClampsPastTheEnd) {
  // The characters take 1, 2, 3, 4 and 1 bytes, 11 in all, but 1, 1, 1, 2 and 1 UTF-16 units, 6 in
  // all. The z can follow `\x80` directly because it is not a hex digit; a letter from a to f
  // would be read into the escape.
  const std::string text = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a ü € 😀 z
  EXPECT_EQ(re::utf16_offset(text, 1), 1u);
  EXPECT_EQ(re::utf16_offset(text, 6), 3u);
  // Byte 10 lies just after the emoji: three units for the characters before it plus two for its
  // surrogate pair.
  EXPECT_EQ(re::utf16_offset(text, 10), 5u);
  EXPECT_EQ(re::utf16_offset(text, 99), 6u);
}

// A text full of matches, with non-ASCII text between them, is read in linear time: the same text
// grown 16 times takes about 16 times the finders' steps, far from the 256 times quadratic work
// would take (steps are counted, not timed; the time is in the pattern benchmark).
TEST(Finders, TextFullOfMatchesTakesStepsInProportionToItsLength) {
  // Appends whole blocks only, so no match is cut at the end and the text falls short of `size` by
  // less than one block.
  auto make = [](std::size_t size) {
    // Holds at least one match for each finder run below. The space at the end keeps one copy's
    // last word apart from the next copy's first.
    const std::string block = "\u00e9t\u00e9 a@b.org, tel 555-123-4567, ssn 123-45-6789, card 4111 1111 1111 1111, "
                              "GB82 WEST 1234 5698 7654 32 EUR \u00fc ";
    std::string text;
    while (text.size() + block.size() <= size) text += block;
    return text;
  };
  auto steps = [](const std::string& text) {
    // The counter keeps running across calls, so the cost of this text is the difference between
    // two readings.
    const std::size_t before = re::finder_steps();
    // A finder added here also needs a match in the block above, or the check in the loop fails.
    for (Finder f : {&re::find_email_spans, &re::find_phone_spans, &re::find_ssn_spans, &re::find_card_number_spans,
                     &re::find_iban_spans}) {
      EXPECT_FALSE(f(text).empty());
    }
    return re::finder_steps() - before;
  };
  // Counted matcher steps, not time: the same count on a loaded machine as on an idle one.
  const std::size_t small_size = 64'000;
  const std::size_t small_steps = steps(make(small_size));
  const std::size_t large_steps = steps(make(small_size * 16));
  // Guards the two ratio checks: if the counter never moved, both counts would be 0 and 0 would
  // satisfy both bounds.
  EXPECT_GE(small_steps, small_size);
  // The lower bound catches a finder that gives up partway through the long text. With 100,000
  // small steps, the large run must take between 1,200,000 and 2,000,000.
  EXPECT_GE(large_steps, 12 * small_steps) << "64 KB: " << small_steps << " steps, 1 MB: " << large_steps;
  EXPECT_LE(large_steps, 20 * small_steps) << "64 KB: " << small_steps << " steps, 1 MB: " << large_steps;
}

}  // namespace
