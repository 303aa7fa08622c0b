// `generate_enhanced_notes` end to end through the command table with a scripted provider in the
// dispatch: prompts and options, what is stored, the answer and the log event, the refusals, the
// consent check, the condensed form with its stored digest, and the all-or-nothing save.
#include "llm/enhanced_notes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "compute/gate.hpp"
#include "llm/budget.hpp"
#include "llm/job_context.hpp"
#include "llm/llm_library.hpp"
#include "llm/map_reduce.hpp"
#include "support/env_guard.hpp"

namespace {

namespace llm = talvora_offline_lib::llm;
namespace db = talvora_offline_lib::db;
using llm_test::ScriptedProvider;
using Json = nlohmann::ordered_json;

// Blank space at both ends shows what trimming does to the notes: the first line loses its indent,
// while the second keeps its two spaces, so the prompt carries "- budget first\n  - ask Bo about
// hiring".
constexpr const char* kNotes = "\n  - budget first\n  - ask Bo about hiring\n";
// The reply begins with a line break and ends with one and two spaces; the tests expect neither in
// the stored text nor in the answer.
constexpr const char* kReply = "\n# Budget review\n\n## Summary\nThe budget holds.\n## Key points\n- None noted.\n  ";
constexpr const char* kConsentRefusal =
    "sending transcripts to openai_compatible needs your consent: allow it in the analysis settings";

// Gives each test one meeting job, "m1", with two named speakers, two segments and human notes,
// which is enough for a run to succeed once a provider is installed.
class EnhancedNotes : public llm_test::LlmLibrary {
 protected:
  void SetUp() override {
    LlmLibrary::SetUp();
    // The token ratio and the think budgets can come from the environment, so a value set in the
    // caller's shell would change the options these tests compare. A test that wants a budget sets
    // it after this point.
    env_.unset("TALVORA_LLM_CHARS_PER_TOKEN");
    env_.unset("TALVORA_THINK_BUDGET");
    env_.unset("TALVORA_THINK_BUDGET_ENHANCED_NOTES");
    env_.unset("TALVORA_THINK_BUDGET_SUMMARIZE");
    add_job("m1", "meeting");
    add_speaker("m1", "SPEAKER_00", "Anna");
    add_speaker("m1", "SPEAKER_01", "Bo");
    // The spaces around this text are there to be trimmed: the prompt line must read "Anna: Let us
    // start with the budget." with single spaces.
    seg_ids_.push_back(add_segment("m1", 0, "SPEAKER_00", " Let us start with the budget. "));
    seg_ids_.push_back(add_segment("m1", 1, "SPEAKER_01", "It holds until March."));
    set_notes("m1", kNotes);
    // An author marker is in place before each run, so a test can tell a successful save, which
    // clears it to NULL, from a failed one, which leaves 'assistant'.
    exec("UPDATE jobs SET enhanced_notes_by = 'assistant' WHERE id = 'm1'");
  }

  // Installs a provider that is not on this machine, so the consent check applies to it. The last
  // argument is the context window; with 0 the runs here take the direct form, without condensing.
  std::shared_ptr<ScriptedProvider> remote(bool consented) {
    auto p = std::make_shared<ScriptedProvider>("openai_compatible", false, 0);
    install(p);
    if (consented) consent("openai_compatible");
    return p;
  }

  // Goes through the command table rather than calling the generator, so argument parsing, the
  // consent check, the permit and the event are part of what is tested.
  talvora_offline_lib::app::CommandResult run(const std::string& job_id = "m1") {
    return call("generate_enhanced_notes", Json{{"jobId", job_id}});
  }

  std::vector<Json> transcription_events() {
    std::vector<Json> out;
    for (const auto& e : app_->events().take())
      if (e.name == "transcription-event") out.push_back(Json::parse(e.payload_json));
    return out;
  }

  // Checked after successes and failures alike: a run that kept the permit on some early return
  // would block the next task that needs it.
  bool permit_free() { return app_->state().compute_gate->permit_free(); }

  // A database NULL comes back from `text` as the word "NULL", which is how the tests below
  // recognise a column that was not written.
  std::string stored_notes() { return text("SELECT enhanced_notes_md FROM jobs WHERE id = 'm1'"); }

  talvora_test::EnvGuard env_;
  std::vector<std::int64_t> seg_ids_;
};

// The run with no obstacles, checked from the answer through the database row and the provider's
// request to the log event.
TEST_F(EnhancedNotes, DirectFormStoresTheNotesAndAnswers) {
  env_.set("TALVORA_THINK_BUDGET_ENHANCED_NOTES", "32");
  auto provider = remote(/*consented=*/true);
  provider->reply(kReply);

  auto r = run();
  ASSERT_TRUE(r.has_value()) << talvora_test::error_text(r.error());
  const std::string notes = "# Budget review\n\n## Summary\nThe budget holds.\n## Key points\n- None noted.";
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  // The answer is an ordered JSON object, so this comparison fixes the order of the keys as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"enhanced_notes_md", "generated_at_ms", "elapsed_ms", "suggested_title"}));
  EXPECT_EQ((*r)["enhanced_notes_md"], notes);
  EXPECT_EQ((*r)["suggested_title"], "Budget review");
  EXPECT_TRUE((*r)["elapsed_ms"].is_number_unsigned());

  EXPECT_EQ(stored_notes(), notes);
  // One timestamp serves the answer, the generation time and the job's update time; reading the
  // clock separately for each could make these comparisons differ by a millisecond.
  EXPECT_EQ(text("SELECT enhanced_notes_generated_at FROM jobs WHERE id = 'm1'"),
            std::to_string((*r)["generated_at_ms"].get<std::int64_t>()));
  EXPECT_EQ(text("SELECT updated_at FROM jobs WHERE id = 'm1'"),
            std::to_string((*r)["generated_at_ms"].get<std::int64_t>()));
  EXPECT_EQ(text("SELECT enhanced_notes_by FROM jobs WHERE id = 'm1'"), "NULL") << "the author marker is cleared";
  EXPECT_EQ(text("SELECT transcript_digest_md FROM jobs WHERE id = 'm1'"), "NULL") << "the direct form condenses nothing";

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 2u);
  EXPECT_EQ(calls[0].messages[0].role, llm::LlmRole::System);
  EXPECT_EQ(calls[0].messages[0].content, llm::kEnhancedNotesSystemPrompt);
  // Pinning the length makes an accidental edit of the prompt fail here; the comparison above uses
  // the same constant and would follow the edit.
  EXPECT_EQ(llm::kEnhancedNotesSystemPrompt.size(), 1162u);
  EXPECT_EQ(calls[0].messages[1].role, llm::LlmRole::User);
  // Each transcript line starts with the segment's database id and uses the speaker's display
  // name, Anna or Bo, in place of the SPEAKER_NN key.
  EXPECT_EQ(calls[0].messages[1].content,
            fmt::format("--- MEETING NOTES (written by a human during the meeting) ---\n"
                        "- budget first\n  - ask Bo about hiring\n"
                        "--- END MEETING NOTES ---\n\n"
                        "Transcript. Each line is \"<segment_id> SPEAKER_NN: text\".\n\n"
                        "{} Anna: Let us start with the budget.\n{} Bo: It holds until March.\n",
                        seg_ids_[0], seg_ids_[1]));
  const auto& options = calls[0].options;
  EXPECT_FLOAT_EQ(options.temperature, 0.4F);
  EXPECT_EQ(options.max_tokens, 1024u);
  EXPECT_EQ(options.seed, 42u);
  EXPECT_FALSE(options.grammar.has_value());
  // The 32 set in the environment at the top of the test arrives here, which shows that the
  // variable is read when the command runs.
  EXPECT_EQ(options.think_budget, llm::ThinkBudget::natural(32));

  const auto events = transcription_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "log");
  EXPECT_EQ(events[0]["job_id"], "m1");
  EXPECT_EQ(events[0]["level"], "info");
  // The elapsed time varies, so it is matched by pattern, while the length is exact: 73 for this
  // reply after trimming, not the length of the raw reply.
  EXPECT_TRUE(std::regex_match(events[0]["message"].get<std::string>(),
                               std::regex(fmt::format("generated enhanced notes for job m1 in [0-9]+ ms \\({} chars\\)",
                                                      notes.size()))))
      << events[0]["message"];
  EXPECT_TRUE(permit_free());
}

// A local model can stop in the middle of a character: the notes are stored as valid text instead of
// failing the save after the whole generation.
TEST_F(EnhancedNotes, CutCharactersInTheReplyAreStoredAsValidText) {
  auto provider = std::make_shared<ScriptedProvider>("local_llama", true, 0);
  install(provider);
  // The first \xC3\xA9 is a complete "é" and must survive. The last \xC3 has lost its second byte,
  // so it alone is replaced by U+FFFD.
  provider->reply("# Caf\xC3\xA9 plans\n\n## Summary\nThe caf\xC3");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << talvora_test::error_text(r.error());
  EXPECT_EQ((*r)["enhanced_notes_md"], "# Caf\u00e9 plans\n\n## Summary\nThe caf\uFFFD");
  EXPECT_EQ(stored_notes(), "# Caf\u00e9 plans\n\n## Summary\nThe caf\uFFFD");
}

// The refusal comes before any request, write or event, and the permit is free afterwards.
TEST_F(EnhancedNotes, RemoteProviderWithoutConsentGetsNothing) {
  auto provider = remote(/*consented=*/false);
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(talvora_test::error_text(r.error()), kConsentRefusal);
  EXPECT_TRUE(provider->calls().empty()) << "no request reached the provider";
  EXPECT_EQ(stored_notes(), "NULL");
  EXPECT_TRUE(transcription_events().empty());
  EXPECT_TRUE(permit_free());

  // Consent for another provider does not count.
  consent("anthropic");
  EXPECT_EQ(talvora_test::error_text(run().error()), kConsentRefusal);
  EXPECT_TRUE(provider->calls().empty());
}

// Each job lacks something different: "batch" has segments and notes but is not a meeting, "blank"
// has notes of white space only, and "empty" has notes but no segments.
TEST_F(EnhancedNotes, RefusesJobsWithoutTranscriptOrNotes) {
  add_job("batch", "batch");
  add_segment("batch", 0, "S0", "text");
  set_notes("batch", "notes of a batch job");
  add_job("blank", "meeting");
  add_segment("blank", 0, "S0", "text");
  set_notes("blank", "  \n ");
  add_job("empty", "meeting");
  set_notes("empty", "notes");
  const std::string no_notes =
      "this job has no meeting notes to enhance: enhanced notes require human notes taken during a meeting";
  const std::string no_segments = "nothing to enhance: this job has no transcript segments";
  struct Case {
    const char* job;
    std::string error;
  };
  // An unknown job has neither segments nor notes, and it gets the segment message; that fixes
  // which of the two checks answers first.
  const Case cases[] = {{"no-such-job", no_segments}, {"empty", no_segments}, {"batch", no_notes}, {"blank", no_notes}};

  auto provider = std::make_shared<ScriptedProvider>("local_llama", true, 0);
  install(provider);
  for (const auto& c : cases) {
    auto r = run(c.job);
    ASSERT_FALSE(r.has_value()) << c.job;
    EXPECT_EQ(talvora_test::error_text(r.error()), c.error) << c.job;
  }
  EXPECT_TRUE(provider->calls().empty());
  // Not even the context window is asked for, so these refusals do not depend on the provider at
  // all.
  EXPECT_EQ(provider->context_window_calls(), 0u);
  EXPECT_TRUE(permit_free());
}

TEST_F(EnhancedNotes, ModelFailuresStoreNothing) {
  const auto failure = llm::LlmError::network("connection refused");
  struct Case {
    std::optional<std::string> reply;  // none: the provider fails
    std::string error;
  };
  // A reply of white space is empty once trimmed and counts as a failure, since storing it would
  // replace the notes with nothing.
  const Case cases[] = {{" \n\t ", "LLM returned empty enhanced notes"},
                        {std::nullopt, llm::llm_error_message(failure)}};
  for (const auto& c : cases) {
    // A new provider for each case keeps a scripted answer from one case out of the next.
    auto provider = std::make_shared<ScriptedProvider>("local_llama", true, 0);
    install(provider);
    if (c.reply) {
      provider->reply(*c.reply);
    } else {
      provider->fail(failure);
    }
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(talvora_test::error_text(r.error()), c.error);
    EXPECT_EQ(stored_notes(), "NULL");
    // The old author marker must survive, because the notes it belongs to were not replaced.
    EXPECT_EQ(text("SELECT enhanced_notes_by FROM jobs WHERE id = 'm1'"), "assistant");
    EXPECT_TRUE(transcription_events().empty());
    EXPECT_TRUE(permit_free());
  }
}

// With a context window of 0 nothing is condensed, so long input has to be cut to fixed limits and
// the model told about the cut.
TEST_F(EnhancedNotes, LongNotesAndTranscriptAreCappedInTheDirectForm) {
  set_notes("m1", std::string(9000, 'n'));
  for (int i = 0; i < 50; ++i) add_segment("m1", 10 + i, "SPEAKER_00", std::string(1000, 'w'));
  auto provider = remote(/*consented=*/true);
  ASSERT_TRUE(run().has_value());
  const std::string user = provider->calls().at(0).messages.at(1).content;
  EXPECT_NE(user.find(std::string(8000, 'n') + "\n[...notes truncated for length...]\n--- END MEETING NOTES ---\n"),
            std::string::npos);
  // Together with the search above this pins the cut exactly: of 9000 characters, 8000 are found
  // in a row and 8001 are not.
  EXPECT_EQ(user.find(std::string(8001, 'n')), std::string::npos);
  EXPECT_TRUE(user.ends_with("[...transcript truncated for length...]\n"
                             "\n(The transcript above was truncated; write notes based on what's shown.)"));
  // The closing sentence has 72 characters; the line break before it makes 73.
  EXPECT_EQ(llm::kTranscriptTruncationNote.size(), 73u);
}

// A local model with a small context: the transcript is condensed chunk by chunk first.
class CondensedNotes : public EnhancedNotes {
 protected:
  void SetUp() override {
    EnhancedNotes::SetUp();
    // Each text is 294 bytes (three digits, a space and 290 letters). Three of them make 882, over
    // the 858-byte chunk window, so several chunks are needed; all 40 make 11,760, over the prompt
    // budget of 8814. The running number keeps the texts distinct.
    for (int i = 0; i < 40; ++i)
      add_segment("m1", 10 + i, i % 2 ? "SPEAKER_01" : "SPEAKER_00", fmt::format("{:03} {}", i, std::string(290, 'x')));
    provider_ = std::make_shared<ScriptedProvider>("local_llama", true, kContext);
    // One handler plays both roles: a user message with the summarising prefix is a chunk call,
    // and anything else is taken as the final notes call.
    provider_->respond([](const ScriptedProvider::Call& call) -> llm::LlmResult<std::string> {
      if (call.messages.at(1).content.starts_with(llm::kSummarizeUserPrefix)) return std::string("chunk summary");
      return std::string("# Hiring plan\n## Summary\nDone.");
    });
    install(provider_);
  }

  std::size_t calls() { return provider_->calls().size(); }
  std::string stored_hash() { return text("SELECT transcript_digest_hash FROM jobs WHERE id = 'm1'"); }
  // Computes the key from the lines as they stand in the database now, so comparing it with the
  // stored hash tells whether the digest belongs to the current transcript.
  std::string current_key() {
    auto ctx = dbs().with([&](db::Conn& c) { return llm::load_job_llm_context(c, "m1"); });
    return llm::transcript_digest_key(llm::render_transcript_lines(ctx->lines));
  }

  // Chunk window 3 * (5000 - 3690 - 1024) = 858 bytes; prompt budget 3 * (5000 - 1024 - 14 - 1024).
  static constexpr std::uint32_t kContext = 5000;
  std::shared_ptr<ScriptedProvider> provider_;
};

// The first run makes several chunk calls and then one notes call. The second finds a digest whose
// key still matches and goes straight to the notes.
TEST_F(CondensedNotes, CondensesStoresTheDigestAndReusesIt) {
  auto r = run();
  ASSERT_TRUE(r.has_value()) << talvora_test::error_text(r.error());
  EXPECT_EQ((*r)["suggested_title"], "Hiring plan");
  const auto first = provider_->calls();
  // More than two calls means at least two chunks, without which the joining of summaries would go
  // untested.
  ASSERT_GT(first.size(), 2u);
  const std::size_t chunk_calls = first.size() - 1;
  std::string summaries;
  for (std::size_t i = 0; i < chunk_calls; ++i) summaries += (i ? "\n\n" : "") + std::string("chunk summary");
  // The summaries take the place of the transcript lines, joined by blank lines, while the human
  // notes go in uncondensed.
  EXPECT_EQ(first.back().messages.at(1).content,
            "--- MEETING NOTES (written by a human during the meeting) ---\n"
            "- budget first\n  - ask Bo about hiring\n"
            "--- END MEETING NOTES ---\n\n" +
                std::string(llm::kCondensedTranscriptIntro) + summaries);
  // What is stored is exactly the text the notes call saw, so a later run that reuses it builds
  // the same prompt.
  EXPECT_EQ(text("SELECT transcript_digest_md FROM jobs WHERE id = 'm1'"), summaries);
  EXPECT_EQ(stored_hash(), current_key());
  EXPECT_EQ(stored_hash().size(), 64u);

  // Unchanged transcript: only the notes call.
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(calls(), first.size() + 1);
  EXPECT_TRUE(provider_->calls().back().messages.at(1).content.ends_with(summaries));
}

// The key covers the rendered lines, which hold both the speaker's display name and the text, so a
// change to either must give a new key. The changes add up: the text is edited with the rename
// already in place.
TEST_F(CondensedNotes, RenamingASpeakerOrEditingATextMakesTheDigestStale) {
  const std::string changes[] = {
      "UPDATE speakers SET display_name = 'Anna Berg' WHERE job_id = 'm1' AND speaker_key = 'SPEAKER_00'",
      "UPDATE segments SET text = 'Let us start with the money.' WHERE id = " + std::to_string(seg_ids_[0]),
  };
  ASSERT_TRUE(run().has_value());
  for (const auto& change : changes) {
    const std::string old_hash = stored_hash();
    exec(change);
    const std::size_t before = calls();
    ASSERT_TRUE(run().has_value()) << change;
    // A run that reused the digest would make exactly one call, so more than one proves that
    // chunks were summarised again.
    EXPECT_GT(calls() - before, 1u) << "condensed again after: " << change;
    EXPECT_NE(stored_hash(), old_hash) << change;
    EXPECT_EQ(stored_hash(), current_key()) << change;
  }
  // The renamed speaker reaches the condensation.
  bool renamed_seen = false;
  // The spaces and the colon match the name as it stands in a transcript line, after the segment
  // id and before the text.
  for (const auto& call : provider_->calls())
    renamed_seen = renamed_seen || call.messages.at(1).content.find(" Anna Berg: ") != std::string::npos;
  EXPECT_TRUE(renamed_seen);
}

// The notes are still written from an empty condensation, but the digest is left out. Stored with
// a matching key, it would be reused by later runs, which would then see no transcript.
TEST_F(CondensedNotes, AnEmptyCondensationIsNeverStored) {
  provider_->respond([](const ScriptedProvider::Call& call) -> llm::LlmResult<std::string> {
    if (call.messages.at(1).content.starts_with(llm::kSummarizeUserPrefix)) return std::string("  ");
    return std::string("# Title\n## Summary\nThin.");
  });
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(text("SELECT transcript_digest_md FROM jobs WHERE id = 'm1'"), "NULL");
  EXPECT_EQ(text("SELECT transcript_digest_hash FROM jobs WHERE id = 'm1'"), "NULL");
  EXPECT_EQ(stored_notes(), "# Title\n## Summary\nThin.");
}

// One call in total: the first failing chunk ends the run, with no further chunks and no notes
// call.
TEST_F(CondensedNotes, ASummaryFailureEndsTheRunWithNothingStored) {
  provider_->fail(llm::LlmError::backend("decode failed"));
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(talvora_test::error_text(r.error()), llm::llm_error_message(llm::LlmError::backend("decode failed")));
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(stored_notes(), "NULL");
  EXPECT_EQ(stored_hash(), "NULL");
}

TEST_F(EnhancedNotes, AFailingSaveStepLeavesNothingHalfWritten) {
  // The trigger fires only for updates that set the author column, so the notes go in first and
  // the next step fails. RAISE(ABORT) undoes just the failing statement in SQLite; the earlier
  // writes disappear only if the save runs in a transaction that is rolled back.
  exec("CREATE TRIGGER author_locked BEFORE UPDATE OF enhanced_notes_by ON jobs "
       "BEGIN SELECT RAISE(ABORT, 'author column locked'); END;");
  remote(/*consented=*/true)->reply(kReply);
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(talvora_test::error_text(r.error()), "set enhanced notes author m1: author column locked");
  EXPECT_EQ(stored_notes(), "NULL") << "the notes written before the failing step are rolled back";
  EXPECT_EQ(text("SELECT enhanced_notes_generated_at FROM jobs WHERE id = 'm1'"), "NULL");
  // 1000 is the value the job had before the run, so the update time is rolled back along with the
  // notes.
  EXPECT_EQ(text("SELECT updated_at FROM jobs WHERE id = 'm1'"), "1000");
  EXPECT_TRUE(transcription_events().empty());
  EXPECT_TRUE(permit_free());
}

// Calls the store function itself, because a digest can then be passed without a condensing run.
// The digest fails after the notes and the author were written, so both must return to their old
// state.
TEST_F(EnhancedNotes, AFailingDigestWriteRollsBackNotesAndAuthor) {
  exec("CREATE TRIGGER digest_locked BEFORE UPDATE OF transcript_digest_md ON jobs "
       "BEGIN SELECT RAISE(ABORT, 'digest column locked'); END;");
  auto r = dbs().with([&](db::Conn& c) {
    return llm::store_enhanced_notes(c, "m1", "# Notes", std::pair<std::string, std::string>{"digest", "hash"});
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "set transcript digest m1: digest column locked");
  EXPECT_EQ(stored_notes(), "NULL");
  EXPECT_EQ(text("SELECT enhanced_notes_by FROM jobs WHERE id = 'm1'"), "assistant");

  // Without a digest that step is skipped, and an id that matches no job is reported as an error
  // instead of passing as an update of no rows.
  auto gone = dbs().with([&](db::Conn& c) { return llm::store_enhanced_notes(c, "nope", "# Notes", std::nullopt); });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "job not found: nope");
}

// The test takes the permit itself, so the command on the other thread has to wait until it is
// given back.
TEST_F(EnhancedNotes, WaitsForTheComputePermit) {
  auto provider = std::make_shared<ScriptedProvider>("local_llama", true, 0);
  install(provider);
  auto permit = app_->state().compute_gate->try_acquire();
  ASSERT_TRUE(permit.has_value());
  std::optional<talvora_offline_lib::app::CommandResult> result;
  std::thread runner([&] { result = run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // An EXPECT rather than an ASSERT: returning here would destroy a thread that is still joinable,
  // which ends the whole program.
  EXPECT_TRUE(provider->calls().empty()) << "no model call while another task holds the permit";
  // The permit has to go back before the join, or both threads would wait for each other. `result`
  // is read only after the join, when the other thread has finished writing it.
  permit.reset();
  runner.join();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(provider->calls().size(), 1u);
}

// The title is the first non-blank line, if it is one "#", white space and some text; the text is
// trimmed. "## Summary\n# Later" gives none, because the search does not go on to later lines.
TEST(MarkdownTitle, FirstNonBlankLineMustBeATopHeading) {
  struct Case {
    const char* text;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"# Budget review\n## Summary\n", "Budget review"},
      {"\n\n   \n#   Spaced title  \nrest", "Spaced title"},
      {"\r\n# Windows lines\r\n## Summary", "Windows lines"},
      {"## Summary\n# Later", std::nullopt},
      {"#Budget", std::nullopt},
      {"# ", std::nullopt},
      {"#  \t", std::nullopt},
      {"Plain text first\n# Title", std::nullopt},
      {"", std::nullopt},
      {" \n \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::extract_markdown_title(c.text), c.title) << c.text;
}

// Setting the marker updates whatever rows match, and none is acceptable here, unlike storing
// notes, where a missing job is an error.
TEST_F(EnhancedNotes, AuthorMarkerOnAMissingJobIsNoError) {
  auto r = dbs().with([&](db::Conn& c) { return llm::set_enhanced_notes_by(c, "no-such-job", std::string("x")); });
  EXPECT_TRUE(r.has_value());
  auto set = dbs().with([&](db::Conn& c) { return llm::set_enhanced_notes_by(c, "m1", std::string("assistant:2")); });
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(text("SELECT enhanced_notes_by FROM jobs WHERE id = 'm1'"), "assistant:2");
}

}  // namespace
