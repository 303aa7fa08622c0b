// The resident engine transcribing with real models: whisper base.en on real speech, the generated
// whisper tiny and the generated Parakeet graphs.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/decode.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib::pipeline::stt;
namespace fs = std::filesystem;

// A failed decode is recorded without ending the test and gives an empty buffer, so a caller goes
// on and fails at its own checks instead of reading the samples of an error.
std::vector<float> jfk() {
  auto audio = talvora_offline_lib::pipeline::decode_to_f32(talvora_test::deps_dir() / "samples" / "jfk.mp3");
  EXPECT_TRUE(audio) << audio.error();
  return audio ? std::move(audio->samples) : std::vector<float>{};
}

TEST(ResidentEngine, WhisperReportsTheLanguageAndTimedText) {
  auto stt = std::make_shared<SttState>();
  const fs::path model = talvora_test::deps_dir() / "models" / "ggml-base.en.bin";
  // The id is a label that comes back as given: the file is ggml-base.en.bin, yet model_id must
  // read "whisper-small".
  auto t = stt->stt_transcribe("whisper-small", model, jfk(), "en", 4, PromptHint{"Americans."}, true);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->model_id, "whisper-small");
  EXPECT_TRUE(t->gpu_enabled);
  EXPECT_NE(t->text.find("ask not what your country can do for you"), std::string::npos) << t->text;
  EXPECT_GT(t->inference_ms, 0u);
  EXPECT_EQ(t->language, "en");
  // An English-only model is not asked which language it hears: it writes English.
  auto undirected = stt->stt_transcribe("whisper-small", model, jfk(), std::nullopt, 4, {}, false);
  ASSERT_TRUE(undirected) << undirected.error();
  EXPECT_EQ(undirected->language, "en");
  // This has to stop the test when it fails, because back() on an empty list is undefined.
  ASSERT_FALSE(t->chunks.empty());
  EXPECT_LE(t->chunks.back().end, 11.1);

  // An empty buffer is no failure: no chunks.
  auto empty = stt->stt_transcribe("whisper-small", model, {}, std::nullopt, 4, {}, false);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->chunks.empty());
  EXPECT_EQ(empty->text, "");
}

TEST(ResidentEngine, GeneratedWhisperTinyDecodesNoise) {
  auto stt = std::make_shared<SttState>();
  // One second of zeros at 16 kHz. Random weights make the text unpredictable, so the test asks
  // only that the call succeeds and returns its id, even with a language and a hotword hint given.
  std::vector<float> second(16000, 0.0f);
  auto t = stt->stt_transcribe("whisper-tiny-en", talvora_test::whisper_tiny_random_model(), second, "de", 2,
                               HotwordHint{{"ignored"}}, false);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->model_id, "whisper-tiny-en");
}

TEST(ResidentEngine, ParakeetResultsAreAutoLanguageAndIgnorePrompts) {
  auto stt = std::make_shared<SttState>();
  const fs::path encoder = talvora_test::test_models_dir() / "parakeet" / "parakeet-ultra-encoder.onnx";
  std::vector<float> audio(32000);
  // A fixed pattern between 0 and 0.1 that repeats after 200 samples: i = 1 gives 7919 % 200 =
  // 119, so 0.0595. The runs below compare texts, so they all need the same input.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * static_cast<float>((i * 7919) % 200) / 200.0f;
  // This run has a language and a prompt, the next has neither. Equal texts show that both are
  // ignored, and "auto" comes back although "de" was asked for.
  auto plain = stt->stt_transcribe("parakeet-ultra", encoder, audio, "de", std::nullopt, PromptHint{"Morvane"}, true);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->language, "auto");
  EXPECT_TRUE(plain->gpu_enabled);
  auto again = stt->stt_transcribe("parakeet-ultra", encoder, audio, std::nullopt, std::nullopt, {}, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->text, plain->text);
  auto boosted = stt->stt_transcribe("parakeet-ultra", encoder, audio, std::nullopt, std::nullopt,
                                     HotwordHint{{"Morvane", "Talvora"}}, false);
  ASSERT_TRUE(boosted) << boosted.error();
  // The hint's own bonuses reach the decoder: the engine's bonuses bring the term in, bonuses of
  // zero leave the decode as it is without a hint.
  ASSERT_EQ(again->text.find("Morvane"), std::string::npos) << again->text;
  EXPECT_NE(boosted->text.find("Morvane"), std::string::npos) << boosted->text;
  auto unweighted = stt->stt_transcribe("parakeet-ultra", encoder, audio, std::nullopt, std::nullopt,
                                        HotwordHint{{"Morvane", "Talvora"}, 0.0f, 0.0f}, false);
  ASSERT_TRUE(unweighted) << unweighted.error();
  EXPECT_EQ(unweighted->text, again->text);

  // The id matches the resident engine but the path does not, so the id alone must not count as
  // loaded. Neither file exists and the error names the tokenizer, which shows it is read before
  // the graphs. Only the start of the message is compared, as the rest is the reason for the
  // failure.
  auto missing = stt->ensure_loaded("parakeet-ultra", "/nonexistent/parakeet-ultra-encoder.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("tokenizer /nonexistent/parakeet-ultra-tokenizer.json: ", 0), 0u) << missing.error();
  EXPECT_EQ(stt->resident_model_id(), "parakeet-ultra");  // the loaded engine stays
}

}  // namespace
