// `summarize_job` through the command table with a scripted provider: the single request and its
// prompt, the 40000-byte cap, the section path with its stored condensation, refusals, and the
// all-or-nothing save.
#include <gtest/gtest.h>

#include "analysis/analysis_library.hpp"
#include "app/event_sink.hpp"
#include "llm/map_reduce.hpp"
#include "support/env_guard.hpp"

namespace analysis_test {
namespace {

using Json = nlohmann::ordered_json;
namespace llm = talvora_offline_lib::llm;

// Fixture for a German-language job with one named speaker; each test adds its own segments and
// provider.
class Summary : public AnalysisLibrary {
 protected:
  void SetUp() override {
    AnalysisLibrary::SetUp();
    // The tests pin exact token limits and rely on when a transcript is split, so values from the
    // surrounding environment must not reach them.
    env_.unset("TALVORA_LLM_CHARS_PER_TOKEN");
    env_.unset("TALVORA_THINK_BUDGET");
    env_.unset("TALVORA_THINK_BUDGET_SUMMARIZE");
    add_job("j1", "de");
    // SPEAKER_01 gets no name on purpose: prompts then show the raw key for it, next to "Anna" for
    // SPEAKER_00.
    add_speaker("j1", "SPEAKER_00", "Anna");
  }
  talvora_offline_lib::app::CommandResult summarize(const std::string& job = "j1") {
    return call("summarize_job", Json{{"request", {{"job_id", job}}}});
  }
  // Enough lines to need more than one chunk of a 4096-token context.
  void add_long_transcript() {
    // Sixty lines of about 100 characters give roughly 6,000 characters of transcript.
    for (int i = 0; i < 60; ++i)
      add_segment("j1", i, "SPEAKER_00", fmt::format("Line {} talks about the budget and the plan for the quarter "
                                                     "with a few more words to make it longer.",
                                                     i));
  }
  // A member rather than a local in `SetUp`, so it lives through the test body.
  talvora_test::EnvGuard env_;
};

TEST_F(Summary, SingleRequestPromptStorageAndEvent) {
  // The padding is trimmed in the prompt, and the blank segment that follows produces no line at
  // all.
  add_segment("j1", 0, "SPEAKER_00", "  Let us start. ");
  add_segment("j1", 1, "SPEAKER_01", "   ");
  add_segment("j1", 2, "SPEAKER_01", "Fine.");
  auto provider = install();
  // Queued before the command runs; the spaces and line feeds around it must not reach the stored
  // summary.
  provider->reply("  The team started.\n ");
  auto r = summarize();
  ASSERT_TRUE(r) << talvora_test::error_text(r.error());
  EXPECT_EQ((*r)["summary"], "The team started.");
  EXPECT_EQ(text("SELECT summary_text FROM jobs"), "The team started.");
  // One time stamp serves the reply, the summary and the job's update time, so all three must be
  // equal.
  const std::string at = std::to_string((*r)["generated_at_ms"].get<std::int64_t>());
  EXPECT_EQ(text("SELECT summary_generated_at FROM jobs"), at);
  EXPECT_EQ(text("SELECT updated_at FROM jobs"), at);

  const auto calls = provider->calls();
  // Fatal, because the lines below index the first call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].messages[0].content, llm::summary_system_prompt("de"));
  EXPECT_NE(calls[0].messages[0].content.find("Write the summary in German."), std::string::npos);
  EXPECT_EQ(calls[0].messages[1].content, "Summarize the following transcript:\n\nAnna: Let us start.\nSPEAKER_01: Fine.\n");
  EXPECT_EQ(calls[0].options.seed, 42u);
  EXPECT_EQ(calls[0].options.max_tokens, 1536u);
  EXPECT_FLOAT_EQ(calls[0].options.temperature, 0.6F);

  bool logged = false;
  // Other events may be in the queue, so the loop looks for one match. The searched text stops
  // after "in", which leaves the rest of the message open.
  for (const auto& e : app_->events().take())
    if (e.name == "transcription-event" && e.payload_json.find("summarized job j1 in") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(permit_free());
}

TEST_F(Summary, RemoteProviderGetsTheCappedTranscript) {
  // 400 lines of 100 bytes ("SPEAKER_01: " + 88 bytes) plus a line feed each: 40400 bytes.
  for (int i = 0; i < 400; ++i) add_segment("j1", i, "SPEAKER_01", std::string(88, 'a' + i % 26));
  auto provider = install("openai_compatible", /*offline=*/false, 0);
  // Consent is checked before any request goes out, as the call count of 0 confirms.
  EXPECT_EQ(summarize().error(),
            "sending transcripts to openai_compatible needs your consent: allow it in the analysis settings");
  EXPECT_EQ(provider->call_count(), 0u);
  consent("openai_compatible");
  ASSERT_TRUE(summarize());
  const std::string user = provider->calls().at(0).messages[1].content;
  EXPECT_TRUE(user.ends_with("[...transcript truncated for length...]\n\n(The transcript above was truncated; "
                             "summarize what's shown.)"));
  // Each line takes 101 bytes, so 396 lines (39,996 bytes) fit under 40,000 and the 397th does
  // not. Added to those 396 line feeds are two after the opening sentence and two between the
  // marker and the closing note.
  EXPECT_EQ(std::count(user.begin(), user.end(), '\n'), 2 + 396 + 1 + 1);
}

TEST_F(Summary, SectionPathStoresTheCondensationAndReusesIt) {
  add_long_transcript();
  auto provider = install("local_llama", true, 4096);
  // Answers by the kind of request, not by order, so the test need not know how many sections the
  // transcript is split into.
  provider->respond([](const ScriptedLlm::Call& c) -> llm::LlmResult<std::string> {
    return c.messages[1].content.starts_with("The following are section summaries") ? "Final." : "A section.";
  });
  ASSERT_TRUE(summarize());
  const auto first = provider->calls();
  ASSERT_GE(first.size(), 3u) << "at least two sections and the combine request";
  EXPECT_TRUE(first.back().messages[1].content.starts_with(
      "The following are section summaries of one meeting transcript, in order."));
  // The section answers are stored joined by a blank line; the final summary is kept separately.
  const std::string digest = text("SELECT transcript_digest_md FROM jobs");
  EXPECT_NE(digest.find("A section.\n\nA section."), std::string::npos);

  ASSERT_TRUE(summarize());
  EXPECT_EQ(provider->call_count(), first.size() + 1) << "only the combine request";

  // Sets only the text, so the stored condensation has to be recognised as outdated from that
  // change.
  exec("UPDATE segments SET text = 'changed' WHERE position = 0");
  ASSERT_TRUE(summarize());
  // The two runs so far made `first.size() + 1` calls, and reusing the condensation would add just
  // one more. Anything above `first.size() + 2` therefore means that sections were requested
  // again. With two sections, the count goes 3, 4 and then 7 instead of 5.
  EXPECT_GT(provider->call_count(), first.size() + 2) << "an edit makes the sections run again";
  EXPECT_EQ(text("SELECT summary_text FROM jobs"), "Final.");
}

TEST_F(Summary, AFailedDigestWriteLeavesTheJobAsItWas) {
  add_long_transcript();
  // Fails only the write of the condensation, after the model has already answered.
  exec("CREATE TRIGGER refuse_digest BEFORE UPDATE OF transcript_digest_md ON jobs "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  install("local_llama", true, 4096)->reply_rest("Text.");
  const std::string e = summarize().error();
  EXPECT_NE(e.find("disk says no"), std::string::npos) << e;
  EXPECT_EQ(text("SELECT summary_text FROM jobs"), "NULL") << "the summary is not stored without its digest";
  EXPECT_TRUE(permit_free());
}

TEST_F(Summary, Refusals) {
  // A blank segment counts as no text, so the job is refused before the provider is called.
  add_segment("j1", 0, "SPEAKER_00", "  ");
  auto provider = install();
  EXPECT_EQ(summarize().error(), "nothing to summarize: this job has no transcript text");
  EXPECT_EQ(provider->call_count(), 0u);
  add_segment("j1", 1, "SPEAKER_00", "Words.");
  // A reply of whitespace is empty once trimmed, and it is refused rather than stored.
  provider->reply(" \n ");
  EXPECT_EQ(summarize().error(), "LLM returned an empty summary");
  provider->fail(llm::LlmError::disabled());
  EXPECT_EQ(summarize().error(), "LLM features are disabled in settings");
  EXPECT_EQ(text("SELECT summary_text FROM jobs"), "NULL");
  // Checked after three failures in a row, since an early return is where a permit could stay
  // taken.
  EXPECT_TRUE(permit_free());
}

}  // namespace
}  // namespace analysis_test

namespace analysis_test {
namespace {

// A model can stop in the middle of a character; what is stored must still read back.
TEST_F(Summary, CutCharactersInRepliesAreStoredAsValidText) {
  add_segment("j1", 0, "SPEAKER_00", "Words.");
  auto provider = install();
  // The summary takes the first reply and the translation of the single segment the second. C3
  // opens a two-byte character, and E2 80 are the first two bytes of a three-byte one.
  provider->reply("caf\xC3");
  provider->reply("th\xE2\x80");
  ASSERT_TRUE(summarize());
  EXPECT_EQ(text("SELECT summary_text FROM jobs"), "caf\uFFFD");
  ASSERT_TRUE(call("translate_job", Json{{"request", {{"job_id", "j1"}, {"target_lang", "fr"}}}}));
  Json rows = ok("list_translations", Json{{"request", {{"job_id", "j1"}, {"target_lang", "fr"}}}});
  ASSERT_EQ(rows.size(), 1u);
  // Both leftover bytes become a single U+FFFD, not one each.
  EXPECT_EQ(rows[0]["text"], "th\uFFFD");
}

}  // namespace
}  // namespace analysis_test
