// Map-reduce condensation against a scripted provider: chunking, call order and options, the reduce
// rounds, stored digests, errors and cancellation; the summariser's prompt and language names.
#include "llm/map_reduce.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "llm/scripted_provider.hpp"
#include "support/env_guard.hpp"

namespace {

namespace llm = talvora_offline_lib::llm;
namespace rt = talvora_offline_lib::util::runtime;
using llm_test::ScriptedProvider;
using talvora_test::EnvGuard;

// A context whose chunk window is 30 bytes at the default 3 characters per token.
constexpr std::uint64_t kContext = llm::kSummarizerReserveTokens + 1024 + 10;
// Ten tokens of kContext remain after the reserve and the 1024, and ten tokens at 3 bytes each
// make 30. The number is written out, not computed, so a change to kContext has to be repeated
// here.
constexpr std::uint64_t kWindow = 30;

// "line-" plus seven zero-padded digits is 12 bytes. Two lines with their newline take 25 bytes
// and a third would make 38, so under the 30-byte window n lines form n/2 chunks: 4 lines give 2
// calls, 6 give 3, 8 give 4.
std::vector<std::string> twelve_byte_lines(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back(fmt::format("line-{:07}", i));
  return lines;
}

// Index 0 holds the system prompt, so the transcript part is the second message; at() throws if a
// call carried fewer than two.
std::string user_text(const ScriptedProvider::Call& call) { return call.messages.at(1).content; }

class MapReduce : public ::testing::Test {
 protected:
  // The chunk counts expected below rest on 3 characters per token, so a value inherited from the
  // shell would change how many calls each test sees.
  EnvGuard env_{"TALVORA_LLM_CHARS_PER_TOKEN", std::nullopt};
  // Shared so that the test can still read the recorded calls after the run. Its context size
  // equals the one the tests pass to the summariser.
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>("local_llama", true, kContext);
};

// The three trimmed summaries join to 10 bytes, which fits the window, so no reduce round follows
// and exactly three calls are expected.
TEST_F(MapReduce, SummarisesEachChunkInOrderWithTheSummaryOptions) {
  env_.set("TALVORA_THINK_BUDGET_SUMMARIZE", "128");
  // Replies are handed out in call order; the padding around s1 shows that summaries are trimmed
  // before they are joined.
  for (const char* s : {" s1 \n", "s2", "s3"}) provider_->reply(s);
  const auto lines = twelve_byte_lines(6);  // two lines (25 bytes) per 30-byte chunk

  // A budget of 1000 is far above the joined length, so the text and the digest come out equal.
  auto out = llm::summarize_text_map_reduce(std::nullopt, provider_, lines, kContext, 1000);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->text, "s1\n\ns2\n\ns3");
  EXPECT_EQ(out->new_digest, "s1\n\ns2\n\ns3");

  const auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    ASSERT_EQ(call.messages.size(), 2u);
    EXPECT_EQ(call.messages[0].role, llm::LlmRole::System);
    EXPECT_EQ(call.messages[0].content, llm::summary_system_prompt(std::nullopt));
    EXPECT_EQ(call.messages[1].role, llm::LlmRole::User);
    EXPECT_EQ(user_text(call), "Summarize the following transcript:\n\n" + lines[2 * i] + "\n" + lines[2 * i + 1]);
    EXPECT_FLOAT_EQ(call.options.temperature, 0.6F);
    EXPECT_EQ(call.options.max_tokens, 1536u);
    EXPECT_EQ(call.options.seed, 42u);
    EXPECT_FALSE(call.options.grammar.has_value());
    // The 128 comes from the environment variable set at the top of the test, so this shows that
    // the setting reaches every call.
    EXPECT_EQ(call.options.think_budget, llm::ThinkBudget::natural(128));
  }
}

TEST_F(MapReduce, ReducesSummariesUntilTheyFitAndClipsToTheBudget) {
  // Four chunks give four 14-byte summaries (62 bytes joined); packed two per 30-byte chunk they are
  // summarised again into two short ones.
  for (const char* s : {"summary-one-aa", "summary-two-bb", "summary-thr-cc", "summary-fou-dd", "AB", "CD"})
    provider_->reply(s);
  // In the reduce round two summaries and a newline take 14 + 1 + 14 = 29 bytes, just inside the
  // window. The result "AB\n\nCD" is 6 bytes, and the budget of 4 cuts it after the blank line.
  auto out = llm::summarize_text_map_reduce(std::nullopt, provider_, twelve_byte_lines(8), kContext, 4);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // The digest keeps all 6 bytes although the text is cut, so what gets stored does not depend on
  // this caller's budget.
  EXPECT_EQ(out->new_digest, "AB\n\nCD");
  EXPECT_EQ(out->text, "AB\n\n") << "the prompt text is clipped to the caller's budget";

  const auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(user_text(calls[4]), "Summarize the following transcript:\n\nsummary-one-aa\nsummary-two-bb");
  EXPECT_EQ(user_text(calls[5]), "Summarize the following transcript:\n\nsummary-thr-cc\nsummary-fou-dd");
}

TEST_F(MapReduce, StopsWithTheCutJoinedSummariesWhenRegroupingGainsNothing) {
  // Two 20-byte summaries: joined 42 bytes > 30, and no two fit one chunk.
  provider_->reply("aaaaaaaaaaaaaaaaaaaa");
  // Packed together the two would need 20 + 1 + 20 = 41 bytes, so another round would again have
  // two chunks and make no progress.
  provider_->reply("bbbbbbbbbbbbbbbbbbbb");
  auto out = llm::summarize_text_map_reduce(std::nullopt, provider_, twelve_byte_lines(4), kContext, 1000);
  ASSERT_TRUE(out.has_value());
  // Only the two calls for the original chunks are made; no reduce call is spent.
  EXPECT_EQ(provider_->calls().size(), 2u);
  // The cut falls at the window: 20 bytes, 2 for the separator and the first 8 of the second
  // summary.
  EXPECT_EQ(out->new_digest, "aaaaaaaaaaaaaaaaaaaa\n\nbbbbbbbb");
  EXPECT_EQ(out->new_digest->size(), kWindow);
}

TEST_F(MapReduce, EmptyRepliesAreDropped) {
  provider_->reply("  ");
  provider_->reply("kept");
  provider_->reply("");
  auto out = llm::summarize_text_map_reduce(std::nullopt, provider_, twelve_byte_lines(6), kContext, 1000);
  ASSERT_TRUE(out.has_value());
  // The blank first and last summaries leave no separators behind, otherwise the digest would
  // start or end with empty lines.
  EXPECT_EQ(out->new_digest, "kept");

  auto all_empty = std::make_shared<ScriptedProvider>("local_llama", true, kContext);
  all_empty->reply_rest(" ");
  auto none = llm::summarize_text_map_reduce(std::nullopt, all_empty, twelve_byte_lines(6), kContext, 1000);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->text, "");
  // An empty digest is still a present value, unlike the absent one returned when a stored digest
  // is reused.
  EXPECT_EQ(none->new_digest, "");
}

TEST_F(MapReduce, AStoredDigestIsReusedWithoutCalls) {
  // The first 6 bytes of the stored text are "stored", so the budget applies to a reused digest as
  // well.
  auto out = llm::summarize_text_map_reduce("stored digest text", provider_, twelve_byte_lines(6), kContext, 6);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "stored");
  // No value here tells the caller that there is nothing new to store.
  EXPECT_FALSE(out->new_digest.has_value());
  EXPECT_TRUE(provider_->calls().empty());
}

TEST_F(MapReduce, WithoutAContextWindowTheBudgetSizesTheChunks) {
  auto remote = std::make_shared<ScriptedProvider>("openai_compatible", false, 0);
  // With a context of 0 the budget of 30 takes the window's place, so six lines again make three
  // chunks. No replies are scripted because only the number of calls matters.
  auto out = llm::summarize_text_map_reduce(std::nullopt, remote, twelve_byte_lines(6), 0, kWindow);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(remote->calls().size(), 3u);
}

TEST_F(MapReduce, TheFirstErrorEndsTheWholeRun) {
  provider_->reply("s1");
  provider_->fail(llm::LlmError::network("connection reset"));
  // The second of three chunks fails; the finished "s1" is not returned as a partial result.
  auto out = llm::summarize_text_map_reduce(std::nullopt, provider_, twelve_byte_lines(6), kContext, 1000);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), llm::LlmError::network("connection reset"));
  EXPECT_EQ(provider_->calls().size(), 2u) << "no call after the failing one";
}

TEST_F(MapReduce, CancellationStopsBeforeTheNextCall) {
  rt::CancellationToken cancel;
  // The hook gets a zero-based call number and cancels during the first call, so that call is
  // still recorded and the run has to notice before the second. It captures the local token by
  // reference, so the provider must not be called after this test body ends.
  provider_->on_call([&](std::size_t n) {
    if (n == 0) cancel.cancel();
  });
  auto out = llm::summarize_text_map_reduce(std::nullopt, provider_, twelve_byte_lines(6), kContext, 1000, cancel);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), llm::LlmError::Kind::Cancelled);
  EXPECT_EQ(provider_->calls().size(), 1u);
}

TEST(SummaryPrompt, LanguageRuleAndDisplayNames) {
  struct Case {
    const char* code;
    const char* name;
  };
  // Lookup ignores case but does not shorten a regional code: "DE" is found, while "pt-BR" does
  // not fall back to "pt".
  const Case cases[] = {{"de", "German"}, {"DE", "German"}, {"pt", "Portuguese"}, {"hi", "Hindi"},
                        {"pt-BR", "the target language"}, {"xx", "the target language"}, {"", "the target language"}};
  for (const auto& c : cases) EXPECT_EQ(llm::language_display_name(c.code), c.name) << c.code;

  EXPECT_EQ(llm::summary_system_prompt(std::nullopt),
            "You are a concise assistant that summarizes meeting and interview transcripts. Write 3-5 short "
            "paragraphs covering key topics, decisions, and action items. Do not invent facts; if something is "
            "unclear, say so. Write the summary in the language the transcript is in, not in English unless the "
            "transcript is in English. Plain text, no markdown.");
  // A known language replaces the whole language rule, including the clause about English, so the
  // plain-text sentence follows at once.
  EXPECT_NE(llm::summary_system_prompt("de").find(" say so. Write the summary in German. Plain text"),
            std::string::npos);
  // An unrecognised code gives the same prompt as no code, so the placeholder name "the target
  // language" does not end up in it.
  EXPECT_EQ(llm::summary_system_prompt("pt-BR"), llm::summary_system_prompt(std::nullopt));
}

}  // namespace
