// Meeting speech attribution: the remote timeline from the side-car, word labels, sentence snapping
// and the re-cut of segments into local and remote ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/meeting_attribution.hpp"

namespace db = talvora_offline_lib::db;
namespace pipeline = talvora_offline_lib::pipeline;
using pipeline::RemoteInterval;

namespace {

// One timed word of a test segment, times in seconds; seg_of turns it into a database word whose
// fourth field is fixed at 0.8.
struct W {
  std::string text;
  double start;
  double end;
};

// Joins the word texts with single spaces and takes the segment's span from the first start and
// the last end. With no words it gives an empty text and a span of 0 to 0, which the wordless test
// fills in by hand. The speaker key and source are starting values that attribution has to
// overwrite for timed words.
db::Segment seg_of(const std::vector<W>& words) {
  db::Segment s;
  s.speaker_key = "SPEAKER_??";
  s.source = "local";
  for (const auto& w : words) {
    s.words.push_back({w.text, w.start, w.end, 0.8});
    s.text += (s.text.empty() ? "" : " ") + w.text;
  }
  s.start_seconds = words.empty() ? 0.0 : words.front().start;
  s.end_seconds = words.empty() ? 0.0 : words.back().end;
  return s;
}

// Ten words of `len` seconds each from 0, the last one ending the sentence.
std::vector<W> ten_words(double len) {
  std::vector<W> out;
  // A word's end and the next word's start come from the same product, so they are exactly equal:
  // no pause splits the sentence, and the "start > from" test in the snapping cases can compare
  // them directly.
  for (int k = 0; k < 10; ++k) out.push_back({k == 9 ? "end." : "w" + std::to_string(k), len * k, len * (k + 1)});
  return out;
}

// Packs side, speaker key and text of the segments, in order, into one string, so that a single
// comparison also catches a missing, extra or swapped segment. Times are not in it and need their
// own checks.
std::string summary(const std::vector<db::Segment>& segs) {
  std::string out;
  for (const auto& s : segs) out += "[" + s.source + "|" + s.speaker_key + "|" + s.text + "]";
  return out;
}

TEST(RemoteTimeline, IntervalsLoseTheHangoverAndCloseOnesMerge) {
  struct Case {
    const char* name;
    std::vector<pipeline::SysVadInterval> in;
    std::vector<RemoteInterval> out;
  };
  // The start moves 0.05 s earlier and the 0.25 s hangover comes off the end, so 10.0-12.0 becomes
  // 9.95-11.75. Gaps are measured after that: 1.0-2.0 and 2.4-4.0 become 0.95-1.75 and 2.35-3.75,
  // 0.6 s apart, and merge, while a second start of 2.5 gives a gap of 0.7 s and stays apart.
  const Case cases[] = {
      {"lead and hangover", {{10.0, 12.0}}, {{9.95, 11.75}}},
      {"never shorter than 10 ms", {{10.0, 10.2}}, {{9.95, 9.96}}},
      {"start never below zero", {{0.02, 1.0}}, {{0.0, 0.75}}},
      {"1.0 s apart stay apart", {{1.0, 2.0}, {2.8, 4.0}}, {{0.95, 1.75}, {2.75, 3.75}}},
      {"0.6 s apart merge", {{1.0, 2.0}, {2.4, 4.0}}, {{0.95, 3.75}}},
      {"0.7 s apart after rounding stay apart", {{1.0, 2.0}, {2.5, 4.0}}, {{0.95, 1.75}, {2.45, 3.75}}},
      {"file order, no sorting: a later overlap merges", {{5.0, 9.0}, {1.0, 2.0}}, {{4.95, 8.75}}},
      {"merge keeps the larger end", {{1.0, 6.0}, {2.0, 3.0}}, {{0.95, 5.75}}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = pipeline::prepare_remote_intervals(c.in, 0.25);
    // Has to stop the test on a mismatch, since the loop below indexes c.out by the size of got.
    ASSERT_EQ(got.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].start, c.out[i].start) << c.name;
      EXPECT_DOUBLE_EQ(got[i].end, c.out[i].end) << c.name;
    }
  }
}

TEST(MeetingAttribution, WithoutRemoteSpeechEverySegmentIsLocal) {
  // Two segments of the same side stay two: attribution cuts segments but does not join
  // neighbours, even with snapping on.
  auto out = pipeline::attribute_meeting_words({seg_of({{"Hello", 0, 0.5}, {"there.", 0.5, 1}}),
                                                seg_of({{"Bye.", 3, 3.5}})},
                                               {}, true);
  EXPECT_EQ(summary(out), "[local|SPEAKER_ME|Hello there.][local|SPEAKER_ME|Bye.]");
  EXPECT_DOUBLE_EQ(out[1].start_seconds, 3.0);
  EXPECT_EQ(out[0].words.size(), 2u);
}

TEST(MeetingAttribution, AWordIsRemoteByItsStartOrItsMidpoint) {
  struct Case {
    const char* name;
    W word;
    std::vector<RemoteInterval> timeline;
    const char* source;
  };
  // Intervals hold their start but not their end. A word at 1.0-1.1 is outside 0.0-1.0 by its
  // start and by its midpoint 1.05, yet turns remote once a second interval from 1.04 covers that
  // midpoint. For 0.5-1.0 against 0.9-2.0 the midpoint is 0.75, so reaching in with its end alone
  // leaves it local.
  const Case cases[] = {
      {"start inside", {"a", 0.95, 1.5}, {{0.0, 1.0}}, "remote"},
      {"start at the end of the interval", {"a", 1.0, 1.1}, {{0.0, 1.0}}, "local"},
      {"midpoint inside another", {"a", 1.0, 1.1}, {{0.0, 1.0}, {1.04, 2.0}}, "remote"},
      {"midpoint inside, start before", {"a", 0.5, 1.5}, {{0.9, 2.0}}, "remote"},
      {"only the end inside", {"a", 0.5, 1.0}, {{0.9, 2.0}}, "local"},
  };
  for (const auto& c : cases) {
    // Snapping is off so that the segment's source is the word's own label.
    auto out = pipeline::attribute_meeting_words({seg_of({c.word})}, c.timeline, false);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].source, c.source) << c.name;
    // A remote segment cut from words leaves with an empty key, to be named later; the local side
    // gets its fixed key at once.
    EXPECT_EQ(out[0].speaker_key, out[0].source == std::string("local") ? "SPEAKER_ME" : "") << c.name;
  }
}

TEST(MeetingAttribution, SnappingGivesShortStrayStretchesToTheSentencesMajority) {
  struct Case {
    const char* name;
    double word_len;
    std::vector<int> local_words;  // the rest lie in the remote timeline
    bool snap;
    std::size_t segments;
  };
  // Both the count and the length of a stray stretch matter. Two words of 0.25 s last 0.5 s and
  // join; three of them, 0.75 s, are too many or too long; two of 0.35 s, 0.7 s, are few enough
  // but too long.
  const Case cases[] = {
      {"two local words of 0.5 s join the remote sentence", 0.25, {4, 5}, true, 1},
      {"three local words split it", 0.25, {4, 5, 6}, true, 3},
      {"two local words of 0.7 s split it", 0.35, {4, 5}, true, 3},
      {"without snapping one word splits it", 0.25, {4}, false, 3},
      {"a stray word at the sentence end joins too", 0.25, {9}, true, 1},
  };
  for (const auto& c : cases) {
    auto words = ten_words(c.word_len);
    // Remote everywhere but over the local words.
    std::vector<RemoteInterval> timeline;
    double from = 0.0;
    // The indices must be ascending. For words 4 and 5 of 0.25 s this gives 0-1.0 and then
    // 1.5-100: word 5 starts where word 4 ends, so no empty interval is pushed between them.
    for (int k : c.local_words) {
      if (words[k].start > from) timeline.push_back({from, words[k].start});
      from = words[k].end;
    }
    timeline.push_back({from, 100.0});
    auto out = pipeline::attribute_meeting_words({seg_of(words)}, timeline, c.snap);
    ASSERT_EQ(out.size(), c.segments) << c.name << " " << summary(out);
    EXPECT_EQ(out[0].source, "remote") << c.name;
    if (c.segments == 3) {
      EXPECT_EQ(out[1].source, "local") << c.name;
      EXPECT_EQ(out[1].words.size(), c.local_words.size()) << c.name;
      // The cut segment takes its times from its own words, not from the segment it came out of or
      // from the edges of the timeline.
      EXPECT_DOUBLE_EQ(out[1].start_seconds, words[c.local_words.front()].start) << c.name;
      EXPECT_DOUBLE_EQ(out[1].end_seconds, words[c.local_words.back()].end) << c.name;
    } else {
      EXPECT_EQ(out[0].words.size(), 10u) << c.name;
      EXPECT_EQ(out[0].text, "w0 w1 w2 w3 w4 w5 w6 w7 w8 end.") << c.name;
    }
  }
}

// "yes" starts inside 0.0-0.5 and is remote; "indeed." starts at the open end and is local. Either
// word is short enough to be the stray, so the tie alone decides which side yields.
TEST(MeetingAttribution, EqualTimesGiveTheSentenceToTheLocalSide) {
  // A remote word of 0.5 s and a local word of 0.5 s: the local side holds the sentence.
  auto out = pipeline::attribute_meeting_words({seg_of({{"yes", 0.0, 0.5}, {"indeed.", 0.5, 1.0}})}, {{0.0, 0.5}}, true);
  EXPECT_EQ(summary(out), "[local|SPEAKER_ME|yes indeed.]");
}

TEST(MeetingAttribution, WhereSentencesEnd) {
  // A long local word, then a short remote one: within one sentence the remote word is a stray that
  // joins the local side; after a sentence end it stands on its own.
  struct Case {
    const char* first_word;
    double pause;
    bool ends;
  };
  // A sentence ends at a closing mark, also when quotes or brackets follow it, or at a long enough
  // pause without any mark: 0.5 s is enough, 0.39 s is not. A lone closing quote has no mark
  // before it, and a mark followed by a letter does not count.
  const Case cases[] = {
      {"fine.", 0.2, true},   {"fine", 0.5, true},    {"fine.\"", 0.0, true},
      {"fine?)", 0.0, true},  {"fine!»", 0.0, true},  {"好。", 0.0, true},    {"fine,", 0.3, false},
      {"fine", 0.39, false},  {"»", 0.0, false},      {"fine.x", 0.0, false},
  };
  for (const auto& c : cases) {
    // The second word lasts 0.3 s against 2.0 s for the first, so it is the stray whenever both
    // share a sentence, and one segment comes out instead of two.
    const double second = 2.0 + c.pause;
    auto out = pipeline::attribute_meeting_words(
        {seg_of({{c.first_word, 0.0, 2.0}, {"there", second, second + 0.3}})}, {{2.0, 100.0}}, true);
    ASSERT_EQ(out.size(), c.ends ? 2u : 1u) << c.first_word << " pause " << c.pause << " " << summary(out);
    EXPECT_EQ(out[0].source, "local");
    if (c.ends) {
      EXPECT_EQ(out[1].source, "remote");
    }
  }
}

TEST(MeetingAttribution, WordlessSegmentsGoWholeToTheSideCoveringMoreThanHalf) {
  db::Segment half = seg_of({});
  half.start_seconds = 10.0;
  half.end_seconds = 12.0;
  half.text = "untimed";
  half.speaker_key = "SPEAKER_03";
  db::Segment more = half;
  more.start_seconds = 9.5;  // 1.0 + 0.5 of 2.5 s

  // Exactly half is not enough: the first segment is covered for 1.0 of 2.0 s and goes local, the
  // second for 1.5 of 2.5 s and goes remote. Going local replaces the speaker key, while a
  // wordless remote segment keeps the one it had.
  const std::vector<RemoteInterval> timeline{{9.0, 10.5}, {11.5, 20.0}};  // 0.5 + 0.5 of 2.0 s
  auto out = pipeline::attribute_meeting_words({half, more}, timeline, true);
  EXPECT_EQ(summary(out), "[local|SPEAKER_ME|untimed][remote|SPEAKER_03|untimed]");
  EXPECT_DOUBLE_EQ(out[1].start_seconds, 9.5);
}

TEST(MeetingAttribution, RunsOfBlankWordsMakeNoSegment) {
  // The blank word lies in the remote interval and so forms a run of its own. That run is dropped,
  // but it still parts the words around it, which stay two segments.
  auto out = pipeline::attribute_meeting_words(
      {seg_of({{"Hello", 0.0, 1.0}, {" ", 1.0, 2.0}, {"again", 3.0, 4.0}})}, {{1.0, 2.0}}, false);
  EXPECT_EQ(summary(out), "[local|SPEAKER_ME|Hello][local|SPEAKER_ME|again]");
}

TEST(MeetingAttribution, ARemoteRunInsideALocalSegmentSplitsItInThree) {
  // Snapping is on but changes nothing, because the words within each sentence already agree: "No
  // way." lies wholly in 4.0-6.0 and the sentences around it wholly outside.
  auto out = pipeline::attribute_meeting_words(
      {seg_of({{"I", 0, 1}, {"think", 1, 2}, {"so.", 2, 3}, {"No", 4, 5}, {"way.", 5, 6}, {"Really?", 7, 8}})},
      {{4.0, 6.0}}, true);
  EXPECT_EQ(summary(out), "[local|SPEAKER_ME|I think so.][remote||No way.][local|SPEAKER_ME|Really?]");
  EXPECT_DOUBLE_EQ(out[1].start_seconds, 4.0);
  EXPECT_DOUBLE_EQ(out[1].end_seconds, 6.0);
}

}  // namespace
