// The arithmetic and checks the segment edits rely on: UTF-16 lengths, the refusal of bad highlight
// ranges, where highlights land in a split or merge, and the word-list check.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "editing/highlight_shift.hpp"
#include "editing/text_diff.hpp"
#include "editing/words_json_check.hpp"

namespace {

namespace ed = talvora_offline_lib::editing;
using ed::CharRange;
using Kind = ed::SplitPlacement::Kind;

TEST(Utf16Length, CountsSurrogatePairsTwiceAndEveryBmpCharacterOnce) {
  const struct {
    const char* text;
    std::int64_t units;
  } cases[] = {
      {"", 0},
      {"ask not", 7},
      {"Caf\xC3\xA9 ", 5},                // é: two UTF-8 bytes, one unit
      {"\xE4\xBD\xA0\xE5\xA5\xBD", 2},    // 你好: three bytes each, one unit each
      {"\xF0\x9F\x8E\x89", 2},            // 🎉: four bytes, a surrogate pair
      {"a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "b", 6},  // 👍🏽 is two non-BMP characters
  };
  for (const auto& c : cases) EXPECT_EQ(ed::utf16_length(c.text), c.units) << c.text;
}

TEST(HighlightRange, RequestRangesMustLieInsideTheirText) {
  const struct {
    CharRange range;
    std::int64_t length;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {{0, 5}, 5, nullptr},
      {{5, 5}, 5, nullptr},  // empty at the very end
      {{-1, 3}, 5, "Highlight 7 starts before the segment's text begins (-1)."},
      {{4, 2}, 5, "Highlight 7 ends before it starts (4 to 2)."},
      {{2, 6}, 5, "Highlight 7 runs past the end of the segment's text (6 of 5)."},
  };
  for (const auto& c : cases) {
    auto st = ed::check_range(7, c.range, c.length);
    if (c.refusal)
      EXPECT_EQ(st ? std::string("accepted") : st.error(), c.refusal);
    else
      EXPECT_TRUE(st) << st.error();
  }
  // Readers pull stored rows into the text instead.
  EXPECT_EQ(ed::clamp_range({-3, 2}, 5), (CharRange{0, 2}));
  EXPECT_EQ(ed::clamp_range({4, 1}, 5), (CharRange{4, 4}));
  EXPECT_EQ(ed::clamp_range({3, 90}, 5), (CharRange{3, 5}));
  EXPECT_EQ(ed::clamp_range({3, 9}, -1), (CharRange{0, 0}));
}

TEST(HighlightRange, SplitKeepsCutsOrMovesEachHighlight) {
  const struct {
    CharRange stored;
    std::int64_t cut;
    Kind kind;
    CharRange left;   // straddles only
    CharRange right;  // straddles and moves_right
  } cases[] = {
      {{2, 10}, 6, Kind::straddles, {2, 6}, {0, 4}},
      {{8, 12}, 6, Kind::moves_right, {}, {2, 6}},
      {{2, 6}, 6, Kind::stays_left, {}, {}},      // ends exactly at the cut
      {{6, 9}, 6, Kind::moves_right, {}, {0, 3}},  // starts exactly at the cut
      {{0, 4}, 0, Kind::moves_right, {}, {0, 4}},  // empty left text: everything moves, unchanged
      {{0, 0}, 0, Kind::stays_left, {}, {}},
      // Stored ranges from before the checks come out inside their half.
      {{-4, 9}, 6, Kind::straddles, {0, 6}, {0, 3}},
      {{7, 40}, 6, Kind::moves_right, {}, {1, 10}},
  };
  for (const auto& c : cases) {
    const auto p = ed::place_for_split(c.stored, c.cut, /*right_length=*/10);
    EXPECT_EQ(p.kind, c.kind) << c.stored.start << ".." << c.stored.end;
    if (p.kind == Kind::straddles) {
      EXPECT_EQ(p.left, c.left) << c.stored.start << ".." << c.stored.end;
    }
    if (p.kind != Kind::stays_left) {
      EXPECT_EQ(p.right, c.right) << c.stored.start << ".." << c.stored.end;
    }
  }
}

TEST(HighlightRange, MergeShiftsRightHighlightsPastTheLeftTextAndJoiner) {
  EXPECT_EQ(ed::place_for_merge({0, 3}, 6, 20), (CharRange{6, 9}));
  EXPECT_EQ(ed::place_for_merge({0, 3}, 1, 20), (CharRange{1, 4}));
  // A stored range beyond the right text stays inside the merged text's right part.
  EXPECT_EQ(ed::place_for_merge({-2, 30}, 6, 20), (CharRange{6, 20}));
}

// [10, 15) of the text replaced by 8 units (3 more), or removed, or 4 units inserted at 10.
struct ReplaceCase {
  CharRange before;
  std::int64_t removed, inserted;
  std::optional<CharRange> after;
};

TEST(HighlightRange, ReplacementMovesWhatFollowsAndCoversWhatOverlaps) {
  const ReplaceCase cases[] = {
      {{0, 10}, 5, 8, CharRange{0, 10}},    // ends where the change begins
      {{15, 20}, 5, 8, CharRange{18, 23}},  // after it
      {{10, 15}, 5, 8, CharRange{10, 18}},  // exactly the replaced words: the new ones
      {{5, 12}, 5, 8, CharRange{5, 18}},    // runs into it
      {{12, 20}, 5, 8, CharRange{10, 23}},  // runs out of it
      {{11, 13}, 5, 0, std::nullopt},       // inside a deletion: nothing left
      {{5, 20}, 5, 0, CharRange{5, 15}},
      {{5, 20}, 0, 4, CharRange{5, 24}},    // an insertion inside it
      {{10, 20}, 0, 4, CharRange{14, 24}},  // an insertion just before it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ed::place_for_replace(c.before, 10, c.removed, c.inserted), c.after)
        << c.before.start << ".." << c.before.end << " -" << c.removed << " +" << c.inserted;
  }
}

// The same changes for a redaction, which takes no words typed beside it and hides what replaces
// its own characters.
TEST(RedactionRange, ReplacementMovesWhatFollowsAndCoversOnlyWhatReplacedItsCharacters) {
  const ReplaceCase cases[] = {
      {{0, 10}, 5, 8, CharRange{0, 10}},    // ends where the change begins
      {{0, 10}, 0, 4, CharRange{0, 10}},    // an insertion at its end
      {{15, 20}, 5, 8, CharRange{18, 23}},  // after it
      {{10, 20}, 0, 4, CharRange{14, 24}},  // an insertion at its start
      {{10, 15}, 5, 8, std::nullopt},       // exactly the hidden words, replaced: other words now
      {{11, 13}, 5, 0, std::nullopt},       // inside a deletion
      {{5, 12}, 5, 8, CharRange{5, 18}},    // runs into it: with what replaced its end
      {{12, 20}, 5, 8, CharRange{10, 23}},  // runs out of it: with what replaced its start
      {{8, 20}, 5, 8, CharRange{8, 23}},    // a spelling mended inside it
      {{5, 20}, 0, 4, CharRange{5, 24}},    // an insertion inside it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ed::place_redaction_for_replace(c.before, 10, c.removed, c.inserted), c.after)
        << c.before.start << ".." << c.before.end << " -" << c.removed << " +" << c.inserted;
  }
}

// The replacements between two texts: each apart, in UTF-16 units and whole characters, each at
// its offset once the ones before it are made; a deletion that could stand at several places
// stands where it takes nothing guarded.
TEST(TextDiff, GivesEachSeparateReplacementInUnitsOfTheTextAsTheEarlierOnesLeftIt) {
  using Changes = std::vector<ed::TextChange>;
  EXPECT_EQ(ed::text_diff("Anna wrote", "Yesterday Anna wrote"), (Changes{{0, 0, 10}}));
  EXPECT_EQ(ed::text_diff("Zo\u00eb wrote", "Zo\u00e9 wrote"), (Changes{{2, 1, 1}}));
  EXPECT_EQ(ed::text_diff("a \U0001F600 b", "a b"), (Changes{{2, 3, 0}}));
  EXPECT_EQ(ed::text_diff("a b c", "a, b c!"), (Changes{{1, 0, 1}, {6, 0, 1}}));
  EXPECT_EQ(ed::text_diff("same", "same"), Changes{});
  EXPECT_EQ(ed::text_diff("", "new"), (Changes{{0, 0, 3}}));
  EXPECT_EQ(ed::text_diff("Ask Al Alice", "Ask Alice"), (Changes{{6, 3, 0}}));
  const std::vector<ed::CharRange> alice = {{7, 12}};
  EXPECT_EQ(ed::text_diff("Ask Al Alice", "Ask Alice", alice), (Changes{{4, 3, 0}}));
}

TEST(WordsJson, AcceptsWordListsAndNamesWhatIsWrongWithOthers) {
  const struct {
    const char* json;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"[]", nullptr},
      {R"([{"word":" ask","start":3.5,"end":3.9,"confidence":0.93},{"word":"not","start":4,"end":4.2,"confidence":null}])",
       nullptr},
      {R"([{"word":"a","start":0,"end":1}])", nullptr},  // no confidence at all
      {R"([{"word":"a","start":0,"end":1,"confidence":0.5,"speaker":"x"}])", nullptr},
      {R"({"word":"a"})", "The word list must be a JSON array of words."},
      {R"(["a"])", "Word 1 of the word list is not an object."},
      {R"([{"word":"a","start":0,"end":1},{"start":1,"end":2}])", "Word 2 of the word list needs `word` as a string."},
      {R"([{"word":"a","end":1}])", "Word 1 of the word list needs `start` as a number."},
      {R"([{"word":"a","start":0,"end":"1"}])", "Word 1 of the word list needs `end` as a number."},
      {R"([{"word":"a","start":0,"end":1,"confidence":"high"}])",
       "Word 1 of the word list needs `confidence` as a number or null."},
  };
  for (const auto& c : cases) {
    auto st = ed::check_words_json(c.json);
    if (c.refusal)
      EXPECT_EQ(st ? std::string("accepted") : st.error(), c.refusal) << c.json;
    else
      EXPECT_TRUE(st) << c.json << ": " << st.error();
  }
  // Text that does not parse carries the reader's own message.
  for (const char* broken : {"", "[{\"word\":\"a\",", "not json"}) {
    auto st = ed::check_words_json(broken);
    ASSERT_FALSE(st) << broken;
    EXPECT_TRUE(st.error().starts_with("The word list is not valid JSON (") && st.error().ends_with(").")) << st.error();
  }
  auto named = ed::check_words_json("{}", "the left half's word list");
  EXPECT_EQ(named ? "" : named.error(), "The left half's word list must be a JSON array of words.");
}

}  // namespace
