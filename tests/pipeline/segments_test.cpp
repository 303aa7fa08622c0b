// Speaker keys, segments from fused pieces or from chunks, text cleaning, the job's language and
// the reason given for an empty transcript.
#include <gtest/gtest.h>

#include "pipeline/segments.hpp"

namespace {

using namespace talvora_offline_lib::pipeline;
using talvora_offline_lib::pipeline::stt::Word;

// The speaker comes last and defaults to none, so tests that are not about speakers get an
// unassigned chunk. Words stay empty until a test sets them.
ChunkTranscript chunk(double start, double end, std::string text = "", std::string language = "",
                      std::optional<std::int32_t> speaker = std::nullopt) {
  ChunkTranscript c;
  c.text = std::move(text);
  c.language = std::move(language);
  c.asr_chunk = AsrChunk{speaker, start, end, 1};
  return c;
}

// Numbers are padded to two digits and longer ones are kept whole. A missing speaker gives the
// placeholder key.
TEST(SpeakerKeys, FormatsAndOrder) {
  EXPECT_EQ(speaker_key(0), "SPEAKER_00");
  EXPECT_EQ(speaker_key(7), "SPEAKER_07");
  EXPECT_EQ(speaker_key(12), "SPEAKER_12");
  EXPECT_EQ(speaker_key(123), "SPEAKER_123");
  EXPECT_EQ(speaker_key(std::nullopt), "SPEAKER_??");
  EXPECT_EQ(placeholder_speaker_key(), "SPEAKER_??");

  // Speaker 1 has two turns and speaker 0 comes second, so the expected lists show that keys are
  // de-duplicated and sorted rather than given in order of appearance.
  const std::vector<SpeakerTurn> turns{{0, 1, 1}, {1, 2, 0}, {2, 3, 1}, {3, 4, 10}};
  const std::vector<FusedPiece> all_assigned{{"a", {}, 0, 0, 1}};
  const std::vector<FusedPiece> one_unassigned{{"a", {}, 0, 0, 1}, {"b", {}, std::nullopt, 1, 2}};
  using Keys = std::vector<std::string>;
  // The only piece belongs to speaker 0, yet 1 and 10 are listed: speakers are taken from the
  // turns, even those no piece was assigned to. One unassigned piece is enough to add the
  // placeholder, after the numbered keys.
  EXPECT_EQ(job_speaker_keys(turns, all_assigned, {}), (Keys{"SPEAKER_00", "SPEAKER_01", "SPEAKER_10"}));
  EXPECT_EQ(job_speaker_keys(turns, one_unassigned, {}),
            (Keys{"SPEAKER_00", "SPEAKER_01", "SPEAKER_10", "SPEAKER_??"}));
  // Without fused segments the chunks decide; without turns every chunk lacks a speaker.
  const std::vector<ChunkTranscript> chunks{chunk(0, 1, "hi")};
  EXPECT_EQ(job_speaker_keys({}, {}, chunks), (Keys{"SPEAKER_??"}));
  // With nothing at all the list is empty; the placeholder needs at least one chunk or piece
  // without a speaker.
  EXPECT_TRUE(job_speaker_keys({}, {}, {}).empty());
}

TEST(LargestOverlapSpeaker, SingleTurnsCountNotSums) {
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> turns;
    std::optional<std::int32_t> expected;
  };
  // The chunk runs from 10 to 20 s. In the second case speaker 0 overlaps it by 3 + 3 = 6 s in
  // total, but speaker 1 wins with a single turn of 4 s. In the third both overlap by 3 s, so the
  // first turn decides.
  for (const Case& c : std::vector<Case>{
           {"longer overlap", {{8, 12, 0}, {12, 19, 1}}, 1},
           {"one turn beats two shorter ones of another speaker", {{10, 13, 0}, {13, 17, 1}, {17, 20, 0}}, 1},
           {"equal overlaps: the earlier turn", {{10, 13, 2}, {17, 20, 5}}, 2},
           {"touching the end is no overlap", {{20, 25, 3}}, std::nullopt},
       }) {
    // The speaker is written into the chunk itself, so each case starts from a fresh, unassigned
    // one.
    std::vector<ChunkTranscript> chunks{chunk(10, 20)};
    largest_overlap_speaker(chunks, c.turns);
    EXPECT_EQ(chunks[0].asr_chunk.speaker, c.expected) << c.name;
  }
}

TEST(SegmentAssembly, FromFusedPiecesAndFromChunks) {
  const std::vector<FusedPiece> fused{{"- kept as is", {Word{"kept", 1, 1.5, 0.9}}, 3, 1, 2},
                                      {"", {}, std::nullopt, 2, 3}};
  // Fused pieces pass through one to one: the leading dash stays and the empty piece still becomes
  // a segment. The chunk path below cleans its text and drops what ends up empty.
  const auto from_fused = collect_segments(fused, "mixed");
  ASSERT_EQ(from_fused.size(), 2u);
  EXPECT_EQ(from_fused[1].text, "");  // fusion's empty texts are kept too
  EXPECT_EQ(from_fused[1].speaker_key, "SPEAKER_??");
  EXPECT_EQ(from_fused[0].speaker_key, "SPEAKER_03");
  EXPECT_EQ(from_fused[0].text, "- kept as is");
  EXPECT_EQ(from_fused[0].source, "mixed");
  ASSERT_EQ(from_fused[0].words.size(), 1u);
  EXPECT_EQ(from_fused[0].words[0].confidence, 0.9);

  // The first chunk is only a dash and the second is empty, so both vanish and just the third
  // gives a segment.
  std::vector<ChunkTranscript> chunks{chunk(0, 1, "- "), chunk(1, 2, ""), chunk(2, 3, "\u2014 Hello  world", "", 1)};
  chunks[2].words = {Word{"\u2014", 2, 2.1, std::nullopt}, Word{"Hello", 2.1, 2.5, 0.8}, Word{"world", 2.5, 3, 0.7}};
  const auto from_chunks = collect_segments_chain(chunks, "local");
  ASSERT_EQ(from_chunks.size(), 1u);
  EXPECT_EQ(from_chunks[0].text, "Hello world");
  EXPECT_EQ(from_chunks[0].speaker_key, "SPEAKER_01");
  EXPECT_EQ(from_chunks[0].source, "local");
  // The dash is dropped from the words as well as from the text, so the two stay in step.
  EXPECT_EQ(from_chunks[0].words.size(), 2u);
  // The first kept word starts at 2.1, but the segment still starts at 2: dropping a word does not
  // move the segment's bounds.
  EXPECT_DOUBLE_EQ(from_chunks[0].start_seconds, 2);
  EXPECT_DOUBLE_EQ(from_chunks[0].end_seconds, 3);
}

TEST(TextCleaning, LeadingDashesAndDashWords) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A dash is removed wherever it stands alone between spaces, not only at the start, while one
  // inside a word stays. Runs of whitespace become one space, and a lone dash leaves an empty
  // string.
  for (const Case& c : std::vector<Case>{{"- - Hello", "Hello"},
                                         {"\u2014\tYes", "Yes"},
                                         {"-", ""},
                                         {"a - b \u2014 c", "a b c"},
                                         {"a-b", "a-b"},
                                         {"  two   spaces ", "two spaces"},
                                         {"\u2013 \u2013 x - - y", "x y"}}) {
    EXPECT_EQ(strip_leading_dashes(c.in), c.out) << c.in;
  }
  // A word is dropped only when, once trimmed, it is a single dash; "--" and "-ish" are kept.
  const std::vector<Word> words{{" \u2013 ", 0, 1, {}}, {"-ish", 1, 2, {}}, {"--", 2, 3, {}}, {"\u2014", 3, 4, {}}};
  const auto kept = collect_chunk_words(words);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].word, "-ish");
  EXPECT_EQ(kept[1].word, "--");
}

TEST(TallyLanguages, TheLanguageThatCoversMostTime) {
  // The two "en" chunks count together despite the spaces: 4 + 5 s, plus 0.001 for each chunk.
  // "auto" (41 s) and the blank language (30 s) are the longest but name no language, so they do
  // not count.
  std::vector<ChunkTranscript> chunks{chunk(0, 10, "", "de"), chunk(10, 14, "", "en"), chunk(14, 19, "", " en "),
                                      chunk(19, 60, "", "auto"), chunk(60, 90, "", "  ")};
  EXPECT_EQ(tally_languages(chunks), "de");  // 10.001 against 9.002
  // Now 8.001 stands against 9.002.
  chunks[0].asr_chunk.end = 8;
  EXPECT_EQ(tally_languages(chunks), "en");
  EXPECT_EQ(tally_languages(std::vector{chunk(0, 5, "", "auto")}), std::nullopt);
}

TEST(EmptyTranscriptReason, DependsOnHowMuchSpeechWasHeard) {
  // The spans add up to 0.99 s here and to exactly 1 s below, which pins the limit: one full
  // second already counts as speech.
  EXPECT_EQ(empty_transcript_reason(std::vector<VadSpan>{{0, 0.5}, {1, 1.49}}), "no speech detected");
  EXPECT_EQ(empty_transcript_reason(std::vector<VadSpan>{{0, 0.5}, {1, 1.5}}),
            "Vizudavo Vurer wrote nothing for this recording");
  EXPECT_EQ(empty_transcript_reason({}), "no speech detected");
}

}  // namespace
