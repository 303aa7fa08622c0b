// whisper.cpp: real transcription with the real base.en model, and the generated tiny model loading
// and running end to end.
#include <gtest/gtest.h>
#include <whisper.h>

#include <memory>
#include <string>
#include <vector>

#include "deps/deps_support.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace {

struct ContextFree {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using Context = std::unique_ptr<whisper_context, ContextFree>;

Context load(const std::filesystem::path& model) {
  deps_test::silence_ggml_logs();
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  return Context(whisper_init_from_file_with_params(model.c_str(), cparams));
}

whisper_full_params greedy_params(const char* language) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 4;
  params.language = language;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  return params;
}

TEST(Whisper, BaseEnTranscribesRealSpeech) {
  auto ctx = load(talvora_test::deps_dir() / "models" / "ggml-base.en.bin");
  ASSERT_TRUE(ctx);
  const auto samples = deps_test::decode_16k_mono(talvora_test::deps_dir() / "samples" / "jfk.wav");
  ASSERT_GT(samples.size(), 16000u * 10);

  ASSERT_EQ(whisper_full(ctx.get(), greedy_params("en"), samples.data(), static_cast<int>(samples.size())), 0);
  std::string text;
  for (int i = 0; i < whisper_full_n_segments(ctx.get()); ++i) text += whisper_full_get_segment_text(ctx.get(), i);

  EXPECT_EQ(talvora_test::words_of(text), talvora_test::words_of(talvora_test::kJfkText)) << text;
}

// Our build projects only the last row onto the vocabulary when a batch asks for no other (a prompt
// of several tokens, the DTW pass), and every row when several decoders share a batch (beam search,
// the temperature fall-back with best-of decoders). Each kind of batch, with DTW word times on as
// the application runs, still reads jfk as spoken.
TEST(Whisper, BaseEnReadsJfkThroughEveryKindOfDecoderBatch) {
  deps_test::silence_ggml_logs();
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = true;
  cparams.dtw_token_timestamps = true;
  cparams.dtw_aheads_preset = WHISPER_AHEADS_BASE_EN;
  const auto model = talvora_test::deps_dir() / "models" / "ggml-base.en.bin";
  Context ctx(whisper_init_from_file_with_params(model.c_str(), cparams));
  ASSERT_TRUE(ctx);
  const auto samples = deps_test::decode_16k_mono(talvora_test::deps_dir() / "samples" / "jfk.wav");
  ASSERT_GT(samples.size(), 16000u * 10);

  struct Case {
    const char* name;
    whisper_sampling_strategy strategy;
    const char* prompt;
    bool no_timestamps;   // the first word is then sampled from the prompt's last row
    float logprob_thold;  // 0: no pass is good enough, so every temperature of the fall-back runs
  };
  const float keep = whisper_full_default_params(WHISPER_SAMPLING_GREEDY).logprob_thold;
  const Case cases[] = {
      {"greedy", WHISPER_SAMPLING_GREEDY, nullptr, false, keep},
      {"greedy after a prompt, without timestamps", WHISPER_SAMPLING_GREEDY, "An inaugural address.", true, keep},
      {"beam search of five", WHISPER_SAMPLING_BEAM_SEARCH, nullptr, false, keep},
      {"the whole fall-back with five decoders", WHISPER_SAMPLING_GREEDY, nullptr, false, 0.0f},
  };
  for (const Case& c : cases) {
    whisper_full_params params = greedy_params("en");
    params.strategy = c.strategy;
    params.beam_search.beam_size = 5;
    params.greedy.best_of = 5;
    params.initial_prompt = c.prompt;
    params.no_timestamps = c.no_timestamps;
    params.logprob_thold = c.logprob_thold;
    ASSERT_EQ(whisper_full(ctx.get(), params, samples.data(), static_cast<int>(samples.size())), 0) << c.name;
    std::string text;
    for (int i = 0; i < whisper_full_n_segments(ctx.get()); ++i) text += whisper_full_get_segment_text(ctx.get(), i);
    EXPECT_EQ(talvora_test::words_of(text), talvora_test::words_of(talvora_test::kJfkText)) << c.name << ": " << text;
  }
}

TEST(Whisper, GeneratedTinyModelHasTinyLayoutAndRuns) {
  auto ctx = load(talvora_test::whisper_tiny_random_model());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(whisper_model_type_readable(ctx.get()), std::string("tiny"));
  EXPECT_EQ(whisper_model_n_vocab(ctx.get()), 51865);
  EXPECT_EQ(whisper_model_n_audio_ctx(ctx.get()), 1500);
  EXPECT_EQ(whisper_model_n_audio_state(ctx.get()), 384);
  EXPECT_EQ(whisper_model_n_text_ctx(ctx.get()), 448);
  EXPECT_EQ(whisper_model_n_mels(ctx.get()), 80);
  EXPECT_EQ(whisper_model_ftype(ctx.get()), 1);
  EXPECT_TRUE(whisper_is_multilingual(ctx.get()));
  // The loader appends the special tokens after the plain vocabulary; their ids prove the layout.
  EXPECT_EQ(whisper_token_eot(ctx.get()), 50257);
  EXPECT_EQ(whisper_token_lang(ctx.get(), whisper_lang_id("de")), 50261);
  EXPECT_EQ(whisper_token_beg(ctx.get()), 50364);

  // Random weights produce noise; bound the decoding so a run stays short.
  whisper_full_params params = greedy_params("en");
  params.temperature_inc = 0.0f;
  params.max_tokens = 32;
  const std::vector<float> one_second(16000, 0.0f);
  EXPECT_EQ(whisper_full(ctx.get(), params, one_second.data(), static_cast<int>(one_second.size())), 0);
}

}  // namespace
