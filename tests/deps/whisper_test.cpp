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
