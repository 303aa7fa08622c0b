// The pure steps of the assistant's corrections: matching normalisation in the four languages,
// edit words and splicing, classification, planning and audio-check requests.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "assistant/edit_plan.hpp"
#include "assistant/match_text.hpp"

namespace {

namespace a = talvora_offline_lib::assistant;
using Strings = std::vector<std::string>;
using talvora_offline_lib::settings::EditProfile;

// One row of the table below. The language code matters as much as the text: "um, so, uh, okay"
// loses its "um" in English but keeps it in German, where "um" is an ordinary word.
struct NormCase {
  const char* text;
  const char* language;
  Strings tokens;
};

// The rows pin down choices that are easy to break. English four-digit numbers are read as years
// where speech does so: 1905 becomes "nineteen oh five" and 2010 "twenty ten", but 2009 and 1100
// are read with "thousand". Five digits stay digits, so "12,345" only loses its comma, while
// "1,000" is short enough to be spelled out. Spanish has no number words here, so "42" stays as it
// is. Text made only of punctuation or fillers gives an empty list.
TEST(MatchText, NormalisesInEachLanguage) {
  const std::vector<NormCase> cases = {
      {"Mr. O\u2019Neil said 50% of 1,000 people", "en",
       {"mister", "o'neil", "said", "fifty", "percent", "of", "one", "thousand", "people"}},
      {"\u2019t Is 21 uur", "nl", {"het", "is", "eenentwintig", "uur"}},
      {"da's \u00e9\u00e9n", "nl", {"dat", "is", "een"}},
      {"600", "de", {"sechshundert"}},
      {"6000", "de", {"sechstausend"}},
      {"21", "de", {"einundzwanzig"}},
      {"\u00dcber", "de", {"\u00fcber"}},
      {"M. Dupont a 71 ans", "fr", {"monsieur", "dupont", "a", "soixante", "et", "onze", "ans"}},
      {"80", "fr", {"quatre", "vingts"}},
      {"200", "fr", {"deux", "cents"}},
      {"201", "fr", {"deux", "cent", "un"}},
      {"1905", "en", {"nineteen", "oh", "five"}},
      {"2009", "en", {"two", "thousand", "nine"}},
      {"2010", "en", {"twenty", "ten"}},
      {"1100", "en", {"one", "thousand", "one", "hundred"}},
      {"um, so, uh, okay", "en", {"so", "ok"}},
      {"um, so, uh, okay", "de", {"um", "so", "ok"}},
      {"12345", "en", {"12345"}},
      {"12,345", "en", {"12345"}},
      {"1,000", "en", {"one", "thousand"}},
      {"0042", "en", {"forty", "two"}},
      {"42", "es", {"42"}},
      {"3.14159", "en", {"three", "14159"}},
      {"U.S. army", "en", {"us", "army"}},
      {"u.s.a", "en", {"usa"}},
      {"a.b", "en", {"a", "b"}},
      {"rock 'n' roll", "nl", {"rock", "n", "roll"}},
      {"gonna", "fr", {"going", "to"}},
      {"\u039f\u03a3\u039f\u03a3", "el", {"\u03bf\u03c3\u03bf\u03c2"}},
      {"", "en", {}},
      {"-- !? ...", "en", {}},
      {"uh hmm mhm", "nl", {}},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows each failing
  // row with its text and language.
  for (const auto& c : cases) EXPECT_EQ(a::normalize_for_match(c.text, c.language), c.tokens) << c.text << " / " << c.language;
}

TEST(MatchText, NumberWordsTablesDistanceAndAlignment) {
  // Dutch and German numbers come back as one compound word, French and English ones as words
  // separated by spaces. A caller that compares tokens has to split the latter first.
  EXPECT_EQ(a::number_to_words("nl", 22), "tweeentwintig");
  EXPECT_EQ(a::number_to_words("nl", 101), "honderdeen");
  EXPECT_EQ(a::number_to_words("nl", 1984), "negentienhonderdvierentachtig");
  EXPECT_EQ(a::number_to_words("nl", 1100), "duizendhonderd");
  EXPECT_EQ(a::number_to_words("de", 101), "hunderteins");
  EXPECT_EQ(a::number_to_words("de", 1001), "tausendeins");
  EXPECT_EQ(a::number_to_words("fr", 99), "quatre vingt dix neuf");
  EXPECT_EQ(a::number_to_words("fr", 1984), "mille neuf cent quatre vingt quatre");
  EXPECT_EQ(a::number_to_words("en", 305), "three hundred five");
  // A language without number words gives an empty optional, not an empty string or the digits.
  EXPECT_FALSE(a::number_to_words("es", 5));

  const auto& t = a::number_word_tables();
  for (const char* w : {"twenty", "hundred", "million", "nineteen"}) EXPECT_TRUE(t.at("en").contains(w)) << w;
  // "one", "oh", "un" and "et" can be part of a spoken number but are ordinary words too ("un" is
  // also the French article), so the tables leave them out and finding one in a text does not mark
  // a number.
  for (const char* w : {"one", "oh"}) EXPECT_FALSE(t.at("en").contains(w)) << w;
  for (const char* w : {"vingts", "cents"}) EXPECT_TRUE(t.at("fr").contains(w)) << w;
  for (const char* w : {"un", "et"}) EXPECT_FALSE(t.at("fr").contains(w)) << w;
  EXPECT_EQ(t.size(), 4u);

  // The distance counts whole words, not letters: dropping "b" costs 1. Against an empty list,
  // each word on the other side costs 1.
  EXPECT_EQ(a::word_edit_distance({"a", "b", "c"}, {"a", "c"}), 1u);
  EXPECT_EQ(a::word_edit_distance({}, {"x", "y"}), 2u);
  using S = a::AlignStep;
  // Each step pairs an old index with a new one. Words that differ but stand in the same place are
  // still paired, as "b" and "c" are in {1, 1}; an empty side means the word was removed or added.
  EXPECT_EQ(a::align_words({"a", "b"}, {"a", "c"}), (std::vector<S>{{0, 0}, {1, 1}}));
  EXPECT_EQ(a::align_words({"a", "b"}, {"b"}), (std::vector<S>{{0, std::nullopt}, {1, 0}}));
  EXPECT_EQ(a::align_words({}, {"x"}), (std::vector<S>{{std::nullopt, 0}}));
}

TEST(EditWords, CutJoinAndTime) {
  // Two neighbouring Chinese characters are cut apart even without a space, but Latin letters stay
  // attached to the character before them, which gives three words here.
  EXPECT_EQ(a::split_words("\u6f22\u5b57abc def"), (Strings{"\u6f22", "\u5b57abc", "def"}));
  EXPECT_EQ(a::split_words("a\uFEFFb c\u00A0d"), (Strings{"a", "b", "c", "d"}));
  EXPECT_TRUE(a::split_words("  \t ").empty());
  // Joining mirrors the cut: no space between two Chinese characters, a space between a Latin word
  // and a Chinese one. Empty words are skipped, so they leave no double space.
  EXPECT_EQ(a::join_edit_words({"\u6f22", "\u5b57"}), "\u6f22\u5b57");
  EXPECT_EQ(a::join_edit_words({"word", "\u6f22"}), "word \u6f22");
  EXPECT_EQ(a::join_edit_words({"a", "", "b"}), "a b");

  // The words come from the text and only their times from the JSON. "Hello" finds its entry
  // despite the comma; "world" has none, so it runs from the previous end, 0.5, to the segment's
  // end, 2.0.
  auto words = a::split_edit_words("Hello world", R"([{"word":"Hello,","start":0.0,"end":0.5,"confidence":0.8}])", 0, 2);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_DOUBLE_EQ(words[0].end, 0.5);
  EXPECT_EQ(words[0].confidence, 0.8);
  EXPECT_DOUBLE_EQ(words[1].start, 0.5);
  EXPECT_DOUBLE_EQ(words[1].end, 2.0);
  words = a::split_edit_words("Hello", R"([{"word":"hello","start":1,"end":2,"confidence":null}])", 0, 9);
  EXPECT_DOUBLE_EQ(words[0].start, 1.0);
  // "zz" matches nothing in the text and its times are ignored. "b" has no entry and fills the gap
  // between its timed neighbours, from 0.4 to 1.0.
  words = a::split_edit_words("a b c", R"([{"word":"zz","start":9,"end":9},{"word":"a","start":0,"end":0.4},{"word":"c","start":1,"end":1.4}])", 0, 5);
  EXPECT_DOUBLE_EQ(words[1].start, 0.4);
  EXPECT_DOUBLE_EQ(words[1].end, 1.0);
  // With no timings at all, the first word takes the whole segment, 10 to 20, and the others have
  // zero length at 20. The audio check test at the end relies on this for its second segment.
  words = a::split_edit_words("x y z", "[]", 10, 20);
  EXPECT_EQ((std::vector<double>{words[0].start, words[0].end, words[1].start, words[2].end}),
            (std::vector<double>{10, 20, 20, 20}));
  // One word of the text may be stored as several timed pieces. It then takes the start of the
  // first, the end of the last and the lowest confidence, 0.4 of 0.9 and 0.4.
  words = a::split_edit_words("don't", R"([{"word":"don","start":1,"end":1.2,"confidence":0.9},{"word":"'t","start":1.2,"end":1.5,"confidence":0.4}])", 0, 5);
  EXPECT_EQ((std::vector<double>{words[0].start, words[0].end, *words[0].confidence}), (std::vector<double>{1, 1.5, 0.4}));
  EXPECT_TRUE(a::split_edit_words("", R"([{"word":"a","start":0,"end":1}])", 0, 1).empty());
}

TEST(EditWords, LocateNearTheHint) {
  const Strings w = {"x", "a", "b", "a", "b", "y", "z", "a", "b"};
  // "a b" stands at 1, 3 and 7. From hint 5, both 3 and 7 are two words away and the earlier one
  // wins; from hint 6, 7 is nearer.
  EXPECT_EQ(a::locate_words_near(w, {"a", "b"}, 5, "en"), 3u);
  EXPECT_EQ(a::locate_words_near(w, {"a", "b"}, 6, "en"), 7u);
  EXPECT_FALSE(a::locate_words_near(w, {}, 0, "en"));
  EXPECT_FALSE(a::locate_words_near({"a"}, {"a", "b"}, 0, "en"));
  // An exact match anywhere wins over a normalised one nearer the hint.
  EXPECT_EQ(a::locate_words_near({"five", "x", "x", "x", "5"}, {"5"}, 0, "en"), 4u);
  // With no exact match, the normalised forms decide: "5 people" is found at "five people".
  EXPECT_EQ(a::locate_words_near({"we", "saw", "five", "people"}, {"5", "people"}, 0, "en"), 2u);
}

TEST(EditWords, SpliceKeepsTextAndTimingsTogether) {
  const auto words = a::split_edit_words(
      "a b c d",
      R"([{"word":"a","start":0,"end":1,"confidence":0.9},{"word":"b","start":1,"end":2,"confidence":0.8},)"
      R"({"word":"c","start":2,"end":3,"confidence":0.7},{"word":"d","start":3,"end":4,"confidence":0.6}])",
      0, 4);
  // The range is half-open, so 1, 2 replaces only "b". The new words share its time evenly, 1 to
  // 1.5 and 1.5 to 2, and carry no confidence because the recogniser did not produce them; the
  // untouched words keep theirs.
  auto s = a::splice_edit_words("a b c d", words, 1, 2, {"x", "y"});
  EXPECT_EQ(s.text, "a x y c d");
  ASSERT_EQ(s.words.size(), 5u);
  EXPECT_EQ((std::vector<double>{s.words[1].start, s.words[1].end, s.words[2].start, s.words[2].end}),
            (std::vector<double>{1, 1.5, 1.5, 2}));
  EXPECT_FALSE(s.words[1].confidence);
  EXPECT_EQ(s.words[3].confidence, 0.7);
  s = a::splice_edit_words("a b c d", words, 1, 3, {"p", "q"});
  EXPECT_EQ((std::vector<double>{s.words[1].start, s.words[2].end}), (std::vector<double>{1, 3}));
  // A deletion also takes one of the spaces around it, so no double space is left in the middle
  // and no trailing one at the end.
  EXPECT_EQ(a::splice_edit_words("a b c d", words, 1, 3, {}).text, "a d");
  EXPECT_EQ(a::splice_edit_words("a b c d", words, 3, 4, {}).text, "a b c");
  // Whitespace at the outer ends belongs to the text, not to a word: deleting both words leaves
  // the two leading and two trailing spaces.
  const auto two = a::split_edit_words("  a b  ", "[]", 0, 1);
  EXPECT_EQ(a::splice_edit_words("  a b  ", two, 0, 2, {}).text, "    ");
  // A replacement given as one string with a space is cut into words first, so "New York" gets two
  // entries that split 2 to 3 at 2.5.
  s = a::splice_edit_words("a b c d", words, 2, 3, {"New York"});
  EXPECT_EQ(s.text, "a b New York d");
  EXPECT_EQ((std::vector<double>{s.words[2].end, s.words[3].start}), (std::vector<double>{2.5, 2.5}));
  EXPECT_EQ(a::words_to_json(s.words).substr(0, 52), R"([{"word":"a","start":0.0,"end":1.0,"confidence":0.9})");
}

// Old words, new words, uncertain flags, vocabulary, language -> class and kind.
struct ClassCase {
  // The failure messages below print the first old word, so each row needs at least one.
  Strings old_words, new_words;
  std::vector<bool> uncertain;
  Strings vocabulary;
  const char* language;
  a::EditClass cls;
  // Set only for the format class; the other classes expect it empty.
  std::optional<a::FormatKind> kind;
};

TEST(EditClassification, ClassesAndGates) {
  using C = a::EditClass;
  using K = a::FormatKind;
  const std::vector<ClassCase> cases = {
      {{"Hello,"}, {"hello"}, {false}, {}, "en", C::format, K::capitals},
      {{"hello,"}, {"hello."}, {false}, {}, "en", C::format, K::punctuation},
      {{"U.S."}, {"US"}, {false}, {}, "en", C::format, K::punctuation},
      {{"5"}, {"five"}, {false}, {}, "en", C::format, K::number},
      {{"gonna"}, {"going", "to"}, {false}, {}, "en", C::format, K::spelling},
      {{"\u2014"}, {}, {false}, {}, "en", C::format, K::punctuation},
      {{"um"}, {}, {false}, {}, "en", C::deletion, {}},
      {{"Your"}, {"York"}, {false}, {"New York"}, "en", C::glossary, {}},
      {{"Your"}, {"York"}, {false}, {"!!"}, "en", C::sub_high, {}},
      {{"teh"}, {"the"}, {true}, {}, "en", C::sub_low, {}},
      {{"teh"}, {"the"}, {false}, {}, "en", C::sub_high, {}},
      {{"cat"}, {"black", "cat"}, {false}, {}, "en", C::insertion, {}},
      {{"teh"}, {"the", "black"}, {true}, {}, "en", C::sub_low, {}},
      {{"zwei"}, {"drei"}, {false}, {}, "de", C::sub_high, {}},
      {{"vijf"}, {"5"}, {false}, {}, "nl", C::format, K::number},
      {{"mme"}, {"madame"}, {false}, {}, "fr", C::format, K::spelling},
  };
  for (const auto& c : cases) {
    // The neighbours "New" and "said" are the same for all rows. They matter for the glossary row:
    // "York" after "New" completes the vocabulary term "New York", while a vocabulary of only "!!"
    // leaves the same change an ordinary substitution.
    const auto got = a::classify_change(c.old_words, c.new_words, {"New"}, {"said"}, c.uncertain, c.vocabulary, c.language);
    EXPECT_EQ(got.cls, c.cls) << c.old_words.front();
    EXPECT_EQ(got.kind, c.kind) << c.old_words.front();
  }
  // The gate returns one int: kApply, kRefuse, or a Reason cast to int, which means the edit waits
  // for the user. kApply is not the last word, since an audio check may still hold the edit back.
  EXPECT_EQ(a::gate_change(C::format, K::capitals, EditProfile::verbatim), a::kRefuse);
  EXPECT_EQ(a::gate_change(C::format, K::capitals, EditProfile::clean), static_cast<int>(a::Reason::format));
  EXPECT_EQ(a::gate_change(C::format, K::number, EditProfile::verbatim), static_cast<int>(a::Reason::verbatim));
  EXPECT_EQ(a::gate_change(C::glossary, {}, EditProfile::clean), a::kApply);
  EXPECT_EQ(a::gate_change(C::deletion, {}, EditProfile::clean), static_cast<int>(a::Reason::deletion));
  // The number tokens tell a changed value from a changed spelling: "5" and "five" are equal, "5"
  // and "6" are not.
  EXPECT_NE(a::number_tokens({"5"}, "en"), a::number_tokens({"6"}, "en"));
  EXPECT_EQ(a::number_tokens({"5"}, "en"), a::number_tokens({"five"}, "en"));
}

// Shared by the planning and audio tests, so a changed time or confidence here shifts expected
// values in both. The ids 7 and 9 are deliberately not positions: proposed edits name the id,
// while a planned edit holds the index.
a::EditTranscript transcript(bool parakeet = false) {
  // Segment 7: "Hello wrld teh cat sat on 5 mats" with "teh" at 0.95 and "wrld" at 0.55.
  const std::string words =
      R"([{"word":"Hello","start":1.2,"end":1.5,"confidence":0.99},{"word":"wrld","start":1.5,"end":2.0,"confidence":0.55},)"
      R"({"word":"teh","start":2.0,"end":2.2,"confidence":0.95},{"word":"cat","start":2.2,"end":2.6,"confidence":0.99},)"
      R"({"word":"sat","start":2.6,"end":3.0,"confidence":0.99},{"word":"on","start":3.0,"end":3.2,"confidence":0.99},)"
      R"({"word":"5","start":3.2,"end":3.5,"confidence":0.99},{"word":"mats","start":3.5,"end":4.0,"confidence":0.85}])";
  return a::build_edit_transcript({{7, "Anna", "Hello wrld teh cat sat on 5 mats", words, 1.2, 4.0},
                                   {9, "Bob", "New Your is big", "[]", 4.0, 12.0}},
                                  "en", parakeet);
}

TEST(EditPlanning, RefusalsDecisionsAndPositions) {
  const auto t = transcript();
  // Only "wrld" at 0.55 counts as uncertain. With the parakeet flag the threshold is higher and
  // "mats" at 0.85 is marked too.
  EXPECT_EQ(t.segments[0].uncertain, (std::vector<bool>{false, true, false, false, false, false, false, false}));
  EXPECT_EQ(transcript(true).segments[0].uncertain[7], true);

  // Each row is segment id, word number, old text and new text. The word number is only a hint: 40
  // and -3 lie outside the segment, yet both edits find their words.
  const std::vector<a::ProposedEdit> edits = {
      {7, 2, "teh", "the"},             // 1 sub_high, applied
      {7, 40, "cat", "black cat"},      // 2 insertion, moved
      {7, 0, "", "x"},                  // 3 old empty
      {7, 0, "same", "same"},           // 4 no change
      {8, 0, "a", "b"},                 // 5 no segment
      {7, 0, "dog", "cat"},             // 6 not there
      {7, 3, "cat", "cow"},             // 7 overlaps edit 2
      {7, 6, "5 mats", "6 mats"},       // 8 number
      {9, 1, "Your", "York"},           // 9 glossary
      {7, -3, "Hello wrld", "hello world"},  // 10 capital and a substitution
  };
  // Refusals carry the edit's number in the batch, counted from 1. The planned list holds the
  // remaining edits in order, so its entries 0 to 4 are edits 1, 2, 8, 9 and 10. Edit 7 is refused
  // although edit 2, which it overlaps, only waits for review.
  const auto clean = a::plan_edit_batch(t, {"New York"}, EditProfile::clean, edits);
  std::vector<std::pair<std::size_t, std::string>> refused;
  for (const auto& r : clean.refusals) refused.emplace_back(r.number, r.text);
  EXPECT_EQ(refused, (std::vector<std::pair<std::size_t, std::string>>{
                         {3, "`old` is empty: to insert words, replace a neighbouring word with itself plus the new words"},
                         {4, "no change"},
                         {5, "no such segment in this transcript"},
                         {6, "`old` is not in that segment"},
                         {7, "overlaps an earlier edit"}}));
  ASSERT_EQ(clean.planned.size(), 5u);
  const auto& p1 = clean.planned[0];
  EXPECT_EQ((std::tuple{p1.cls, p1.decision, p1.focus_words}), (std::tuple{a::EditClass::sub_high, a::kApply, Strings{"the"}}));
  const auto& p2 = clean.planned[1];
  // An insertion keeps "cat" as its old word, so that there is something in the segment to find
  // again when the user decides.
  EXPECT_EQ((std::tuple{p2.cls, p2.decision, p2.word_start, p2.moved, p2.old_words}),
            (std::tuple{a::EditClass::insertion, static_cast<int>(a::Reason::insertion), std::size_t{3}, true, Strings{"cat"}}));
  // Changing "5" to "6" alters a value, so it is held for review even though both words of the old
  // text are certain.
  EXPECT_EQ(clean.planned[2].decision, static_cast<int>(a::Reason::number));
  EXPECT_EQ((std::tuple{clean.planned[3].cls, clean.planned[3].decision}), (std::tuple{a::EditClass::glossary, a::kApply}));
  // Clean: the capital waits for review with the substitution.
  EXPECT_EQ(clean.planned[4].decision, static_cast<int>(a::Reason::format));

  const auto refused_all = a::plan_edit_batch(t, {}, EditProfile::verbatim, {{7, 0, "Hello", "hello,"}});
  ASSERT_EQ(refused_all.refusals.size(), 1u);
  EXPECT_EQ(refused_all.refusals[0].text, "only punctuation or capitals, which Verbatim keeps as transcribed");
  const auto verbatim =
      a::plan_edit_batch(t, {}, EditProfile::verbatim, {{7, 0, "Hello wrld", "hello world"}, {7, 6, "5", "five"}});
  ASSERT_EQ(verbatim.planned.size(), 2u);
  // The capital is reverted; the edit keeps wrld -> world one word further on.
  EXPECT_EQ((std::tuple{verbatim.planned[0].old_words, verbatim.planned[0].new_words, verbatim.planned[0].word_start}),
            (std::tuple{Strings{"wrld"}, Strings{"world"}, std::size_t{1}}));
  EXPECT_EQ(verbatim.planned[0].decision, static_cast<int>(a::Reason::verbatim));
  EXPECT_EQ(verbatim.planned[1].decision, static_cast<int>(a::Reason::verbatim));

  // Common words are trimmed from both ends, but an insertion keeps one neighbour in the core as
  // its anchor: "b" here, "a" in the next check. A deletion needs no new words, so its new core is
  // empty and lead says how many words were cut from the front.
  EXPECT_EQ(a::trim_common_ends({"a", "b"}, {"a", "x", "b"}).old_core, Strings{"b"});
  EXPECT_EQ(a::trim_common_ends({"a"}, {"a", "b"}).new_core, (Strings{"a", "b"}));
  const auto del = a::trim_common_ends({"a", "b"}, {"a"});
  EXPECT_EQ((std::tuple{del.old_core, del.lead, del.new_core}), (std::tuple{Strings{"b"}, std::size_t{1}, Strings{}}));
}

// The window reaches two seconds beyond the edited words on each side and does not start before 0:
// "Hello" at 1.2 to 1.5 gives 0.0 to 3.5.
TEST(AudioChecks, WindowsReadingsAndVariants) {
  const auto t = transcript();
  a::PlannedEdit first;
  first.segment_index = 0;
  first.word_start = 0;
  first.old_words = {"Hello"};
  first.new_words = {"Hullo"};
  first.focus_words = {"Hullo"};
  auto c = a::build_audio_check(t, first);
  EXPECT_DOUBLE_EQ(c.start, 0.0);
  EXPECT_DOUBLE_EQ(c.end, 3.5);
  // "on" starts at 3.0 < 3.5 and is heard; "5" starts at 3.2, "mats" at 3.5 is not.
  EXPECT_EQ(c.old_reading, (Strings{"hello", "wrld", "teh", "cat", "sat", "on", "five"}));
  // Only words that the new reading has and the old one lacks, here in normalised form.
  EXPECT_EQ(c.new_only, Strings{"hullo"});
  EXPECT_EQ(c.spelling_variants, (Strings{"Hullo", "hullo"}));

  // A copy of the first edit: segment index and new words carry over, and only the fields set
  // below differ.
  a::PlannedEdit last = first;
  last.word_start = 4;  // "sat", window 0.6 .. 5.0: "Hello" ends at 1.5 > 0.6
  last.old_words = {"sat"};
  last.focus_words = {"new", "york."};
  c = a::build_audio_check(t, last);
  // The variants drop the punctuation and switch the capital of the first letter only, so "york"
  // stays small in both. The form as written comes first.
  EXPECT_EQ(c.spelling_variants, (Strings{"new york", "New york"}));
  EXPECT_EQ(c.old_reading.front(), "hello");
  // Reaches into the next segment: its untimed "New" starts at the segment's 4.0, "Your" after it.
  EXPECT_EQ(c.old_reading.back(), "new");
  // A dash alone leaves nothing to spell, so there are no variants.
  last.focus_words = {"\u2014"};
  EXPECT_TRUE(a::build_audio_check(t, last).spelling_variants.empty());

  // Each word on the right cancels one equal word on the left, starting from the front: the first
  // "a" and the "c" go, while "b" and the second "a" stay in order. Words found only on the right
  // are ignored.
  EXPECT_EQ(a::token_multiset_difference({"a", "b", "a", "c"}, {"a", "c", "d"}), (Strings{"b", "a"}));
  EXPECT_EQ(a::token_multiset_difference({"a", "b"}, {"a", "a", "b"}), Strings{});
  EXPECT_TRUE(a::text_tokens("", "en").empty());
  EXPECT_EQ(a::text_tokens(" hello  world ", "en"), (Strings{"hello", "world"}));
}

}  // namespace
