// Paragraph reflow of in-memory segments by style.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "editing/reflow.hpp"

namespace db = talvora_offline_lib::db;
namespace editing = talvora_offline_lib::editing;
using talvora_offline_lib::jobs::ParagraphStyle;

namespace {

// One word per space-separated token of the text, word i timed [i, i + 0.5].
db::Segment segment_of(const std::string& text, std::string speaker = "SPEAKER_00", std::string source = "mixed") {
  db::Segment seg;
  seg.speaker_key = std::move(speaker);
  seg.source = std::move(source);
  seg.text = text;
  std::istringstream in(text);
  std::string token;
  double t = 0.0;
  while (in >> token) {
    seg.words.push_back({token, t, t + 0.5, 0.9});
    t += 1.0;
  }
  seg.start_seconds = 0.0;
  seg.end_seconds = t;
  return seg;
}

// A sentence of exactly `chars` characters (ASCII), ending in a full stop, words of 9 letters.
std::string sentence_of(std::size_t chars) {
  std::string s;
  while (s.size() + 10 < chars) s += "wordwordw ";
  s += std::string(chars - 1 - s.size(), 'x');
  s += '.';
  return s;
}

std::string join_sentences(const std::vector<std::size_t>& lengths) {
  // Each sentence's length counts the space after it, except the last.
  std::string out;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (i + 1 < lengths.size()) {
      out += sentence_of(lengths[i] - 1) + " ";
    } else {
      out += sentence_of(lengths[i]);
    }
  }
  return out;
}

std::vector<std::string> texts(const std::vector<db::Segment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.text);
  return out;
}

bool same(const db::Segment& a, const db::Segment& b) {
  if (a.speaker_key != b.speaker_key || a.text != b.text || a.source != b.source ||
      a.start_seconds != b.start_seconds || a.end_seconds != b.end_seconds || a.words.size() != b.words.size())
    return false;
  for (std::size_t i = 0; i < a.words.size(); ++i) {
    const auto &x = a.words[i], &y = b.words[i];
    if (x.word != y.word || x.start != y.start || x.end != y.end || x.confidence != y.confidence) return false;
  }
  return true;
}

TEST(ReflowEngine, SpeakerStyleReturnsTheListUntouched) {
  std::vector<db::Segment> in{segment_of("One. Two. Three."), segment_of(join_sentences({100, 100, 100, 100, 100}), "SPEAKER_01")};
  in[0].start_seconds = 7.0;  // differs from the words' times: must survive as is
  auto out = editing::reflow_engine(in, ParagraphStyle::speaker);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same(out[i], in[i])) << i;
}

TEST(ReflowEngine, SentenceStyleSplitsAtEverySentenceEnd) {
  auto out = editing::reflow_engine({segment_of("Hello there. How are you? Fine.", "SPEAKER_03", "remote")},
                                    ParagraphStyle::sentence);
  ASSERT_EQ(texts(out), (std::vector<std::string>{"Hello there.", "How are you?", "Fine."}));
  const double starts[] = {0.0, 2.0, 5.0}, ends[] = {1.5, 4.5, 5.5};
  const std::size_t word_counts[] = {2, 3, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].speaker_key, "SPEAKER_03");
    EXPECT_EQ(out[i].source, "remote");
    EXPECT_DOUBLE_EQ(out[i].start_seconds, starts[i]);
    EXPECT_DOUBLE_EQ(out[i].end_seconds, ends[i]);
    EXPECT_EQ(out[i].words.size(), word_counts[i]);
  }
  EXPECT_EQ(out[1].words[0].word, "How");
  EXPECT_EQ(out[1].words[0].confidence, 0.9);
}

// Cases where a segment must come out whole, byte for byte.
TEST(ReflowEngine, SegmentsThatStayWhole) {
  struct Case {
    const char* name;
    db::Segment seg;
    ParagraphStyle style;
  };
  db::Segment no_words = segment_of(join_sentences({100, 100, 100, 101}));
  no_words.words.clear();
  std::string no_stop = join_sentences({100, 100, 100, 101});
  std::replace(no_stop.begin(), no_stop.end(), '.', ',');
  db::Segment empty_text = segment_of("A. B.");
  empty_text.text.clear();
  // 400 two-byte letters, short sentences: 800 bytes but exactly at the limit in characters.
  std::string accent_text;
  for (int i = 0; i < 80; ++i) accent_text += std::string(i ? " " : "") + "éé.";
  accent_text += " ";
  while (editing::char_count(accent_text) < 399) accent_text += "é";
  accent_text += ".";
  // Pieces would drop the long run of spaces between the sentences: too much text lost.
  db::Segment spaced = segment_of("A.            B.");
  Case cases[] = {
      {"exactly 400 characters", segment_of(join_sentences({100, 100, 100, 100})), ParagraphStyle::balanced},
      {"401 characters without words", no_words, ParagraphStyle::balanced},
      {"401 characters without a terminator", segment_of(no_stop), ParagraphStyle::balanced},
      {"400 two-byte letters", segment_of(accent_text), ParagraphStyle::balanced},
      {"empty text", empty_text, ParagraphStyle::sentence},
      {"one word", segment_of("Hello."), ParagraphStyle::sentence},
      {"pieces lose too much", spaced, ParagraphStyle::sentence},
  };
  ASSERT_EQ(editing::char_count(cases[0].seg.text), 400u);
  ASSERT_EQ(editing::char_count(cases[1].seg.text), 401u);
  ASSERT_EQ(editing::char_count(accent_text), 400u);
  ASSERT_GT(accent_text.size(), 400u);
  for (const auto& c : cases) {
    auto out = editing::reflow_engine({c.seg}, c.style);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_TRUE(same(out[0], c.seg)) << c.name;
  }
  // The same accented text is split once the limit is gone.
  EXPECT_GT(editing::reflow_engine({segment_of(accent_text)}, ParagraphStyle::sentence).size(), 1u);
  // And the spaced text splits when the gap is a single space.
  EXPECT_EQ(editing::reflow_engine({segment_of("A. B.")}, ParagraphStyle::sentence).size(), 2u);
}

TEST(ReflowEngine, BalancedStyleKeepsParagraphsAboveTheHeadAndTailLimits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sentences;
    std::vector<std::size_t> sentences_per_paragraph;
  };
  const Case cases[] = {
      {"nine of 100", {100, 100, 100, 100, 100, 100, 100, 100, 100}, {4, 4, 1}},
      {"short last sentence stays with the one before", {100, 100, 100, 100, 100, 100, 100, 100, 50}, {4, 5}},
      {"a tail of exactly 80 still splits", {100, 100, 100, 100, 80}, {4, 1}},
      {"a tail of 79 does not", {100, 100, 100, 100, 79}, {5}},
      {"one long sentence then short ones", {360, 50, 50}, {1, 2}},
      {"short ones after a long one too short a tail", {360, 30, 30}, {3}},
  };
  for (const auto& c : cases) {
    const std::string text = join_sentences(c.sentences);
    auto out = editing::reflow_engine({segment_of(text, "SPEAKER_01", "local")}, ParagraphStyle::balanced);
    ASSERT_EQ(out.size(), c.sentences_per_paragraph.size()) << c.name;
    std::size_t first = 0;
    std::string rebuilt;
    for (std::size_t p = 0; p < out.size(); ++p) {
      std::size_t chars = 0;
      for (std::size_t s = 0; s < c.sentences_per_paragraph[p]; ++s) chars += c.sentences[first + s];
      first += c.sentences_per_paragraph[p];
      // The paragraph's trimmed text: its sentences without the space after the last one.
      EXPECT_EQ(editing::char_count(out[p].text), first == c.sentences.size() ? chars : chars - 1) << c.name << " " << p;
      EXPECT_EQ(out[p].speaker_key, "SPEAKER_01");
      EXPECT_EQ(out[p].source, "local");
      rebuilt += (p ? " " : "") + out[p].text;
    }
    EXPECT_EQ(rebuilt, text) << c.name;
  }
}

TEST(ReflowEngine, SentenceEndsBehindClosingQuotesAndBrackets) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"He said \"stop.\" Then he left.", {"He said \"stop.\"", "Then he left."}},
      {"(see above.) Next one.", {"(see above.)", "Next one."}},
      {"A list [one two.] More.", {"A list [one two.]", "More."}},
      {"Dr. Smith arrived.", {"Dr.", "Smith arrived."}},  // no list of abbreviations
      {"She asked 'why?' and left.", {"She asked 'why?'", "and left."}},
      {"Ready… go", {"Ready… go"}},  // an ellipsis is not a terminator
      {"你好。 世界。", {"你好。", "世界。"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(editing::reflow_engine({segment_of(c.text)}, ParagraphStyle::sentence)), c.pieces) << c.text;
  }
}

TEST(ReflowEngine, WordsAnchorThroughCaseAndPunctuationDifferences) {
  // Lower-case words against capitalised text, and a word whose trailing punctuation differs from
  // the text's: it still ends where the text's full stop ends, so the sentence ends there.
  db::Segment seg = segment_of("Hello there. We are fine. You?");
  seg.words = {{"hello", 0, 1, {}}, {"there.", 1, 2, {}}, {" we ", 2, 3, {}}, {"are", 3, 4, {}}, {"fine,", 4, 5, {}},
               {"you?", 5, 6, {}}};
  auto anchors = editing::anchor_words(seg.text, seg.words);
  ASSERT_EQ(anchors.size(), 6u);
  EXPECT_EQ(anchors[2].start, 13u);
  EXPECT_EQ(anchors[4].start, 20u);
  EXPECT_EQ(anchors[4].end, 25u);
  EXPECT_EQ(texts(editing::reflow_engine({seg}, ParagraphStyle::sentence)),
            (std::vector<std::string>{"Hello there.", "We are fine.", "You?"}));
  // The search runs forward from the previous word and takes the first match: a lone "i" is found
  // inside "fine", so the words after it find nothing and open no paragraph.
  seg = segment_of("So I am fine. Yes.");
  seg.words = {{"so", 0, 1, {}}, {"i", 1, 2, {}}, {"am", 2, 3, {}}, {"fine.", 3, 4, {}}, {"yes.", 4, 5, {}}};
  anchors = editing::anchor_words(seg.text, seg.words);
  ASSERT_EQ(anchors.size(), 3u);
  EXPECT_EQ(anchors[1].start, 9u);
}

TEST(ReflowEngine, AWordMissingFromTheTextJoinsThePieceBeforeIt) {
  db::Segment seg = segment_of("One. Two. Three.");
  // "zzz." is not in the text: it neither ends a sentence nor opens a piece.
  seg.words = {{"One.", 0, 1, {}}, {"zzz.", 1, 2, {}}, {"Two.", 2, 3, {}}, {"Three.", 3, 4, {}}};
  auto out = editing::reflow_engine({seg}, ParagraphStyle::sentence);
  ASSERT_EQ(texts(out), (std::vector<std::string>{"One.", "Two.", "Three."}));
  ASSERT_EQ(out[0].words.size(), 2u);
  EXPECT_EQ(out[0].words[1].word, "zzz.");
  EXPECT_DOUBLE_EQ(out[0].end_seconds, 2.0);
  EXPECT_DOUBLE_EQ(out[1].start_seconds, 2.0);
}

TEST(ReflowEngine, SegmentsKeepTheirOrderAndOnlyEverSplit) {
  std::vector<db::Segment> in{segment_of("A one. A two.", "SPEAKER_00", "local"), segment_of("B.", "SPEAKER_01", "remote"),
                              segment_of("C one. C two.", "SPEAKER_00", "local")};
  auto out = editing::reflow_engine(in, ParagraphStyle::sentence);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"A one.", "A two.", "B.", "C one.", "C two."}));
  const char* keys[] = {"SPEAKER_00", "SPEAKER_00", "SPEAKER_01", "SPEAKER_00", "SPEAKER_00"};
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].speaker_key, keys[i]);
  EXPECT_TRUE(same(out[2], in[1]));
}

}  // namespace
