// The reviewer pass without a database: how the prompt is assembled, how replies are read (strictly,
// then element by element), and which proposals survive the checks.
#include "analysis/analysis_pass.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/reviewer_prompt_texts.hpp"
#include "support/env_guard.hpp"
#include "support/scripted_llm.hpp"

namespace {

namespace an = talvora_offline_lib::analysis;
namespace llm = talvora_offline_lib::llm;

// Builds a context with two segments whose values can be told apart: segment 11 is SPEAKER_00 at
// edit version 1, segment 12 is SPEAKER_01 at version 2. The first text is padded with spaces so
// that a test can see whether trimming happens, and the speaker names differ from the keys so that
// a mix-up of the two shows.
llm::JobLlmContext context_with(std::string name, std::optional<std::string> notes = std::nullopt) {
  llm::JobLlmContext ctx;
  ctx.job_id = "j1";
  ctx.job_name = std::move(name);
  ctx.meeting_notes = std::move(notes);
  for (std::int64_t id : {11, 12}) {
    llm::SegmentRow s;
    s.id = id;
    s.speaker_key = id == 11 ? "SPEAKER_00" : "SPEAKER_01";
    s.speaker = id == 11 ? "Speaker 1" : "Speaker 2";
    s.text = id == 11 ? "  hello katte  " : "hi Mira here";
    s.edit_version = id - 10;
    ctx.segments.push_back(s);
    // The version map has to agree with the rows: 11 maps to 1 and 12 to 2. A proposal takes its
    // version from its segment, so the number 2 in a result points to segment 12.
    ctx.segment_versions[id] = id - 10;
  }
  ctx.speaker_names = {{"SPEAKER_00", "Speaker 1"}, {"SPEAKER_01", "Speaker 2"}};
  // Taken after the loop because the digest covers the finished segment list; the pass test
  // expects this same value back as its snapshot hash.
  ctx.segments_digest = llm::segments_digest_sha256(ctx.segments);
  return ctx;
}

TEST(ReviewerPrompt, AssemblesSectionsByFlagsNameNotesAndDismissedTerms) {
  const auto ctx = context_with("  Weekly sync ");
  const std::vector<std::string> dismissed{std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c'),
                                           std::string(100, 'd')};
  const std::string both = an::build_reviewer_system_prompt(ctx, dismissed, true, true);
  // The padded name comes out trimmed and quoted. Without notes, the context block follows the
  // intro directly and the correction task's text comes next.
  EXPECT_TRUE(both.starts_with(std::string(an::kReviewerIntro) + "\n\nCONTEXT FOR THIS TRANSCRIPT:\n- File: \"Weekly sync\"\n"
                                                                 "Words that look like"));
  EXPECT_NE(both.find("Your job is to identify TWO things:\n\n1) " + std::string(an::kCorrectionTask) + "\n\n2) " +
                      std::string(an::kSpeakerTask) + "\n\n" + std::string(an::kOutputContract)),
            std::string::npos);
  // Terms of 100 bytes: three fit under the soft limit, then the ellipsis.
  EXPECT_TRUE(both.ends_with(fmt::format("again: \"{}\", \"{}\", \"{}\", \u2026.", dismissed[0], dismissed[1],
                                         dismissed[2])))
      << both.substr(both.size() - 80);

  // The same dismissed terms go in, but with a single task the heading changes, the "1)" and "2)"
  // numbering goes away and the prompt ends at the output contract.
  const std::string speakers_only = an::build_reviewer_system_prompt(ctx, dismissed, false, true);
  EXPECT_NE(speakers_only.find("Your job is to identify the following:\n\n" + std::string(an::kSpeakerTask) + "\n\n"),
            std::string::npos);
  EXPECT_TRUE(speakers_only.ends_with(an::kOutputContract)) << "no dismissed sentence without the correction task";

  // A blank name drops the whole context block instead of leaving an empty file line. The notes
  // are trimmed, framed by their markers and followed by the guidance on how to use them.
  const std::string notes_only = an::build_reviewer_system_prompt(context_with(" ", "  Mira Tolsen  "), {}, true, false);
  EXPECT_TRUE(notes_only.starts_with(std::string(an::kReviewerIntro) +
                                     "\n\n--- MEETING NOTES (written by a human during the meeting) ---\nMira Tolsen\n"
                                     "--- END MEETING NOTES ---\n\n" + std::string(an::kNotesGuidance) +
                                     "\n\nYour job is to identify the following:\n\n" +
                                     std::string(an::kCorrectionTask)));
}

TEST(ReviewerPrompt, UserMessageLabelsLinesWithSpeakerKeys) {
  // Lines carry the speaker key, not the display name "Speaker 1", because replies must name
  // speakers by key. The padding around "hello katte" is gone, and the last line ends with a
  // newline too.
  EXPECT_EQ(an::build_reviewer_user_message(context_with("x")),
            "Analyze the following transcript. Each line is \"<segment_id> SPEAKER_NN: text\".\n\n"
            "11 SPEAKER_00: hello katte\n12 SPEAKER_01: hi Mira here\n");
}

TEST(ReplyParsing, StrictReadThenSalvage) {
  // Leaves out example_excerpt on purpose while the next record has it: the excerpt is optional,
  // unlike the confidence, whose absence costs a record its place in the cases below.
  const std::string c1 = R"({"original":"katte","correction":"cat","example_segment_id":11,"confidence":0.8})";
  const std::string c2 = R"({"original":"Mira","correction":"Myra","example_segment_id":12,"example_excerpt":"x","confidence":0.5})";
  const std::string s1 = R"({"speaker_key":"SPEAKER_01","proposed_name":"Mira","evidence_segment_id":12,"confidence":0.9})";
  const std::string whole = fmt::format(R"({{"corrections":[{},{}],"speaker_labels":[{}]}})", c1, c2, s1);
  struct Case {
    std::string name;
    std::string reply;
    std::size_t corrections;
    std::size_t speakers;
  };
  // Each case gives a reply and how many records must survive. In "brace after the object", a cut
  // from the first brace to the last would take in the remark and fail to parse, yet all three
  // records are expected. In the cut-off reply, the two complete corrections are kept, and there
  // are no speakers because the text ends before their list. An id must be a JSON integer: both
  // "12" and 12.0 lose their record but not its neighbour.
  const std::vector<Case> cases = {
      {"bare object", whole, 2, 1},
      {"json fence", "```json\n" + whole + "\n```", 2, 1},
      {"plain fence and prose", "Here you go:\n```\n" + whole + "\n```\nDone.", 2, 1},
      {"brace after the object", whole + " (remark {sic})", 2, 1},
      {"cut off in the third correction",
       fmt::format(R"({{"corrections":[{},{},{{"original":"x","corr)", c1, c2), 2, 0},
      {"id as a string loses only that record",
       fmt::format(R"({{"corrections":[{},{{"original":"a","correction":"b","example_segment_id":"12","confidence":1}}]}})",
                   c1),
       1, 0},
      {"id with a fraction", fmt::format(R"({{"corrections":[{{"original":"a","correction":"b","example_segment_id":12.0,"confidence":1}},{}]}})", c1), 1, 0},
      {"missing confidence", R"({"corrections":[{"original":"a","correction":"b","example_segment_id":12}]})", 0, 0},
      {"empty", "", 0, 0},
      {"no brace", "nothing to report", 0, 0},
  };
  for (const auto& c : cases) {
    const an::RawResponse r = an::parse_analysis_reply(c.reply);
    EXPECT_EQ(r.corrections.size(), c.corrections) << c.name;
    EXPECT_EQ(r.speaker_labels.size(), c.speakers) << c.name;
  }
  const an::RawResponse r = an::parse_analysis_reply(whole);
  ASSERT_EQ(r.corrections.size(), 2u);
  EXPECT_EQ(r.corrections[0].example_excerpt, "") << "an absent excerpt reads empty";
  EXPECT_EQ(r.corrections[1].example_excerpt, "x");
}

TEST(CorrectionChecks, KeepOrDropEachProposal) {
  // The only known segment is 5, at edit version 3. A kept proposal takes over that version, and
  // one naming another segment is dropped.
  const an::SegmentVersions versions{{5, 3}};
  struct Case {
    std::string original;
    std::string correction;
    bool kept;
  };
  // Similarity is one minus the edit distance over the longer length. From katte to cat takes 3
  // edits over 5 letters, giving 0.4, which is kept; from clock to machine takes 6 over 7, about
  // 0.14, which is dropped. The cut-off therefore lies between these two rows, and moving it past
  // either one breaks a case.
  const std::vector<Case> cases = {
      {"katte", "cat", true},                   // similarity 0.4
      {"clock", "machine", false},              // 6 over 7
      {"I owe", "I/O", false},                  // stop word first
      {"Strat", "Stratocaster", false},         // contained, 7 shorter
      {"schlossen", "geschlossen", true},       // contained, only 2 shorter
      {"the Beatels", "the Beatles", false},    // stop word first
      {"Beatels the", "Beatles the", true},     // cores beatels / beatles
      {"one two three four", "one", false},     // four words
      {"Coding", "coding", true},               // case only
      {"Foo", "   ", true},                     // blank correction kept
      {"red  car", "red car", false},           // both cores empty
      {"New York", "New York City", false},     // empty core, similarity 0
      {"  ", "x", false},                       // blank original
  };
  for (const auto& c : cases) {
    // Segment, excerpt and confidence are valid and the same for each row, so the word pair alone
    // decides the result.
    auto kept = an::filter_trivial_correction({c.original, c.correction, 5, "", 0.5F}, versions);
    EXPECT_EQ(kept.has_value(), c.kept) << c.original << " -> " << c.correction;
  }
  // Both words are trimmed, version 3 is filled in from the map, and a confidence of 1.7 is
  // lowered to 1.0 instead of costing the proposal.
  auto kept = an::filter_trivial_correction({" katte ", " cat ", 5, "ex", 1.7F}, versions);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (an::TextCorrection{"katte", "cat", 5, 3, "ex", 1.0F}));
  // Too high a finite value is lowered, but zero, negative, infinite and NaN values drop the
  // proposal. NaN needs care when the check is changed: it compares false with every number, so a
  // plain "at or below zero" test would let it through.
  for (float bad : {0.0F, -0.3F, std::numeric_limits<float>::infinity(), std::nanf("")})
    EXPECT_FALSE(an::filter_trivial_correction({"katte", "cat", 5, "", bad}, versions)) << bad;
  EXPECT_FALSE(an::filter_trivial_correction({"katte", "cat", 6, "", 0.5F}, versions)) << "unknown segment";
}

TEST(AnalysisPass, FiltersOrdersAndAsksOnce) {
  talvora_test::EnvGuard env;
  // The request options are compared exactly further down, so budget settings from the surrounding
  // environment must not reach the pass.
  env.unset("TALVORA_THINK_BUDGET");
  env.unset("TALVORA_THINK_BUDGET_ANALYZE");
  const auto ctx = context_with("Job");
  talvora_test::ScriptedLlm provider;
  // Of the four corrections, "Teh" falls to the dismissed term "teh", which matches without regard
  // to case. The rest are sorted by falling confidence: Myra at 0.6, then cat and kat, both at
  // 0.4. Of the speaker labels, the first has a space before its key and the second gives a
  // display name; neither equals a known key, so only the third is left.
  provider.reply(R"({"corrections":[
      {"original":"Teh","correction":"The","example_segment_id":11,"confidence":0.9},
      {"original":"katte","correction":"cat","example_segment_id":11,"confidence":0.4},
      {"original":"katte","correction":"kat","example_segment_id":12,"confidence":0.4},
      {"original":"Myra","correction":"Mira","example_segment_id":12,"confidence":0.6}],
    "speaker_labels":[
      {"speaker_key":" SPEAKER_01","proposed_name":"Mira","evidence_segment_id":12,"confidence":0.9},
      {"speaker_key":"Speaker 2","proposed_name":"Mira","evidence_segment_id":12,"confidence":0.9},
      {"speaker_key":"SPEAKER_01","proposed_name":" Mira ","evidence_segment_id":12,"confidence":0.7}]})");
  const std::vector<std::string> dismissed{"teh"};
  auto out = an::run_analysis_pass(ctx, provider, dismissed, true, true, {});
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->corrections.size(), 3u);
  EXPECT_EQ(out->corrections[0].original, "Myra");
  EXPECT_EQ(out->corrections[1].correction, "cat") << "equal confidences keep the reply's order";
  // This is "kat", the later of the two equal confidences; it cites segment 12, whose version is
  // 2.
  EXPECT_EQ(out->corrections[2].segment_edit_version, 2);
  ASSERT_EQ(out->speaker_labels.size(), 1u);
  // A proposed name keeps its outer spaces, whereas the words of a correction are trimmed.
  EXPECT_EQ(out->speaker_labels[0].proposed_name, " Mira ");
  // The snapshot lists both speakers of the job, not just the one with a suggestion.
  EXPECT_EQ(out->speakers_snapshot.size(), 2u);
  EXPECT_EQ(out->text_snapshot_hash, ctx.segments_digest);

  const auto calls = provider.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FLOAT_EQ(calls[0].options.temperature, 0.2F);
  EXPECT_EQ(calls[0].options.max_tokens, 2048u);
  EXPECT_EQ(calls[0].options.seed, 7u);
  EXPECT_FALSE(calls[0].options.grammar);

  // With both tasks off the pass still succeeds and fills the speaker snapshot, so a caller gets a
  // usable outcome without any request being made.
  auto none = an::run_analysis_pass(ctx, provider, {}, false, false, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->corrections.empty());
  EXPECT_EQ(none->speakers_snapshot.size(), 2u);
  EXPECT_EQ(provider.call_count(), 1u) << "no request with both tasks off";
}

}  // namespace
