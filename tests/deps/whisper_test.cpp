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

// base.en as the application loads it: flash attention and DTW word times on.
Context load_base_en_as_the_application_does() {
  deps_test::silence_ggml_logs();
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = true;
  cparams.dtw_token_timestamps = true;
  cparams.dtw_aheads_preset = WHISPER_AHEADS_BASE_EN;
  const auto model = talvora_test::deps_dir() / "models" / "ggml-base.en.bin";
  return Context(whisper_init_from_file_with_params(model.c_str(), cparams));
}

std::vector<float> jfk() { return deps_test::decode_16k_mono(talvora_test::deps_dir() / "samples" / "jfk.wav"); }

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
  const std::vector<float> samples = jfk();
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
  Context ctx = load_base_en_as_the_application_does();
  ASSERT_TRUE(ctx);
  const std::vector<float> samples = jfk();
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

// Our build asks a caller's callback for the thread count before each computation of whisper_full.
// A decode whose threads change at every computation writes the same tokens with the same DTW times
// as one on a fixed count, and is asked at least once a decoder step.
TEST(Whisper, ThreadsChangedWithinADecodeLeaveItsTokensAndTimesAsTheyWere) {
  Context ctx = load_base_en_as_the_application_does();
  ASSERT_TRUE(ctx);
  const std::vector<float> samples = jfk();
  ASSERT_GT(samples.size(), 16000u * 10);

  struct Token {
    whisper_token id;
    int64_t t_dtw;
    bool operator==(const Token&) const = default;
  };
  auto tokens = [&] {
    std::vector<Token> out;
    for (int i = 0; i < whisper_full_n_segments(ctx.get()); ++i)
      for (int j = 0; j < whisper_full_n_tokens(ctx.get(), i); ++j) {
        const whisper_token_data d = whisper_full_get_token_data(ctx.get(), i, j);
        out.push_back({d.id, d.t_dtw});
      }
    return out;
  };
  whisper_full_params fixed = greedy_params("en");
  fixed.n_threads = 2;
  ASSERT_EQ(whisper_full(ctx.get(), fixed, samples.data(), static_cast<int>(samples.size())), 0);
  const std::vector<Token> on_two = tokens();
  ASSERT_FALSE(on_two.empty());

  struct Asked {
    int questions = 0;
  } asked;
  whisper_full_params moving = fixed;
  moving.n_threads_callback = [](void* data) {
    auto* a = static_cast<Asked*>(data);
    return 1 + (a->questions++ % 4);  // 1, 2, 3, 4, 1, ...
  };
  moving.n_threads_callback_user_data = &asked;
  ASSERT_EQ(whisper_full(ctx.get(), moving, samples.data(), static_cast<int>(samples.size())), 0);
  EXPECT_TRUE(tokens() == on_two);
  EXPECT_GE(asked.questions, static_cast<int>(on_two.size()));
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
