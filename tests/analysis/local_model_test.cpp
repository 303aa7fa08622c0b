// Each language-model feature once end to end on the real local provider with the generated GGUF
// model (random weights, so the text is noise): the wiring from command to llama.cpp and back to the
// database holds, and the compute permit comes back.
#include <gtest/gtest.h>

#include "analysis/analysis_library.hpp"
#include "llm/providers/factories.hpp"
#include "settings/llm_config.hpp"
#include "support/test_models.hpp"

namespace analysis_test {
namespace {

using Json = nlohmann::ordered_json;
namespace llm = talvora_offline_lib::llm;

// The local provider with every answer capped at a few tokens: the requests still go through
// llama.cpp whole (the full prompts are evaluated), without minutes of generated noise.
class ShortAnswers final : public llm::LlmProvider {
 public:
  explicit ShortAnswers(llm::ProviderHandle inner) : inner_(std::move(inner)) {}
  std::string_view id() const override { return inner_->id(); }
  llm::ProviderCapabilities capabilities() const override { return inner_->capabilities(); }
  std::uint32_t context_window() override { return inner_->context_window(); }
  llm::LlmResult<std::string> complete(std::vector<llm::LlmMessage> messages, llm::GenerationOptions options,
                                       const tl::util::runtime::CancellationToken& cancel) override {
    options.max_tokens = 4;
    ++calls;
    return inner_->complete(std::move(messages), std::move(options), cancel);
  }
  llm::LlmResult<void> stream(std::vector<llm::LlmMessage> m, llm::GenerationOptions o, llm::TokenSender s,
                              const tl::util::runtime::CancellationToken& c) override {
    return inner_->stream(std::move(m), std::move(o), std::move(s), c);
  }
  llm::LlmResult<llm::ProviderTestReport> test_connection() override { return inner_->test_connection(); }
  int calls = 0;

 private:
  llm::ProviderHandle inner_;
};

TEST_F(AnalysisLibrary, LocalModelRunsSummaryAnalysisAndTranslation) {
  add_job("j1", "en");
  add_speaker("j1", "SPEAKER_00", "Anna");
  add_segment("j1", 0, "SPEAKER_00", "Hello, I am Anna and this is the katte.");
  add_segment("j1", 1, "SPEAKER_01", "Thanks Anna.");
  auto local = std::make_shared<ShortAnswers>(
      llm::make_local_llama_provider(talvora_test::tiny_llama_chat_model(), tl::settings::ChatTemplate::qwen3));
  install(local);

  // The noise may well be blank; what counts is that the request went through the model.
  auto summary = call("summarize_job", Json{{"request", {{"job_id", "j1"}}}});
  if (summary) {
    EXPECT_EQ(text("SELECT summary_text FROM jobs"), (*summary)["summary"]);
  } else {
    EXPECT_EQ(talvora_test::error_text(summary.error()), "LLM returned an empty summary");
  }

  auto analysis = call("analyze_transcript", Json{{"request", {{"job_id", "j1"}}}});
  ASSERT_TRUE(analysis) << talvora_test::error_text(analysis.error());
  EXPECT_EQ(text("SELECT status FROM llm_analysis"), "completed");

  auto translation = call("translate_job", Json{{"request", {{"job_id", "j1"}, {"target_lang", "fr"}}}});
  ASSERT_TRUE(translation) << talvora_test::error_text(translation.error());
  EXPECT_EQ((*translation)["segments_translated"], 2);
  EXPECT_EQ(local->calls, 4) << "one summary, one review and two segment requests";
  EXPECT_TRUE(permit_free());
}

}  // namespace
}  // namespace analysis_test
