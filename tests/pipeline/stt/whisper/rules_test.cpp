// The whisper decode's decisions on hand-made inputs: tokens into words, the language choice, the
// policy overrides and the alignment presets.
#include <sched.h>

#include <gtest/gtest.h>
#include <whisper.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"
#include "pipeline/stt/load_step.hpp"
#include "pipeline/stt/whisper/context.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "pipeline/stt/whisper/model_file.hpp"
#include "pipeline/stt/whisper/words.hpp"
#include "util/process.hpp"

namespace {

using namespace talvora_offline_lib::pipeline::stt;
using namespace talvora_offline_lib::pipeline::stt::whisper;

WhisperToken tok(std::string text, std::int64_t t0, std::int64_t t1, float p = 0.5f, std::int64_t dtw = -1) {
  return WhisperToken{std::move(text), p, t0, t1, dtw};
}

std::vector<std::string> texts(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.word);
  return out;
}

TEST(WhisperWords, PiecesJoinByTheirFirstCharacter) {
  struct Case {
    const char* name;
    std::vector<WhisperToken> tokens;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"punctuation sticks to the word before",
       {tok(" Hello", 0, 50), tok(",", 50, 60), tok(" world", 60, 100), tok(".", 100, 110)},
       {"Hello,", "world."}},
      {"a piece without a space continues the word", {tok(" runn", 0, 30), tok("ing", 30, 60)}, {"running"}},
      {"an apostrophe joins the open word",
       {tok(" don", 0, 30), tok("'t", 30, 40), tok(" go", 40, 60)},
       {"don't", "go"}},
      {"special and timestamp tokens are skipped",
       {tok("<|startoftranscript|>", 0, 0), tok("[_BEG_]", 0, 0), tok(" Hi", 0, 20), tok("<|endoftext|>", 20, 20),
        tok(" there", 20, 40)},
       {"Hi", "there"}},
      {"kana and kanji stand alone",
       {tok("日本", 0, 10), tok("語", 10, 20), tok("です", 20, 30)},
       {"日本", "語", "です"}},
      {"missing and empty texts are skipped",
       {WhisperToken{std::nullopt, 0.5f, 0, 10, -1}, tok("", 0, 10), tok(" ok", 0, 10)},
       {"ok"}},
      {"a lone space starts an empty word that the next piece replaces", {tok(" ", 0, 10), tok("x", 10, 20)}, {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(segment_words(c.tokens, 0.0, 2.0)), c.words) << c.name;
}

TEST(WhisperWords, SplitCharacterArrivesWholeWithTheSecondToken) {
  // "語" is E8 AA 9E: its first byte alone adds nothing.
  const std::vector<WhisperToken> tokens = {tok(" \xE8", 0, 10), tok("\xAA\x9E", 10, 20)};
  const auto words = segment_words(tokens, 0.0, 1.0);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].word, "語");
  // An invalid sequence is replaced, not kept waiting.
  const auto bad = segment_words(std::vector<WhisperToken>{tok(" a\xFF", 0, 10)}, 0.0, 1.0);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].word, "a\xEF\xBF\xBD");
}

TEST(WhisperWords, TimesConfidenceAndEndFixUp) {
  // DTW times: a one-token word gets start = end, then reaches to the next word's start.
  const std::vector<WhisperToken> tokens = {tok(" one", 0, 40, 0.8f, 30), tok(" two", 40, 80, 0.6f, 90),
                                            tok(",", 80, 90, 0.4f, 95)};
  const auto words = segment_words(tokens, 0.0, 1.5);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_DOUBLE_EQ(words[0].start, 0.30);
  EXPECT_DOUBLE_EQ(words[0].end, 0.90);
  EXPECT_DOUBLE_EQ(words[1].start, 0.90);
  EXPECT_DOUBLE_EQ(words[1].end, 0.95);
  EXPECT_NEAR(*words[1].confidence, 0.5, 1e-6);

  // Without DTW the token times count, clamped into the segment; an end past the next start is cut.
  const std::vector<WhisperToken> plain = {tok(" a", -5, 300), tok(" b", 120, 130)};
  const auto clamped = segment_words(plain, 0.5, 2.0);
  ASSERT_EQ(clamped.size(), 2u);
  EXPECT_DOUBLE_EQ(clamped[0].start, 0.5);
  EXPECT_DOUBLE_EQ(clamped[0].end, 1.2);
  EXPECT_DOUBLE_EQ(clamped[1].end, 1.3);
}

TEST(WhisperLanguage, DecisionTable) {
  const LanguageThresholds defaults;
  struct Case {
    std::optional<std::string> incumbent;
    std::optional<float> incumbent_p;
    std::optional<DetectedLanguage> detected;
    LanguageThresholds thresholds;
    LanguageDecision expected;
  };
  const std::vector<Case> cases = {
      {"en", 0.02f, DetectedLanguage{"de", 0.97f}, defaults, {"de", "override"}},
      {"en", 0.02f, DetectedLanguage{"de", 0.94f}, defaults, {"en", "held"}},
      {"en", 0.3f, DetectedLanguage{"de", 0.6f}, {0.5, 3.0}, {"en", "held"}},  // 0.6 < 3 × 0.3
      {"en", 0.9f, DetectedLanguage{"en", 0.9f}, defaults, {"en", "agrees"}},
      {std::nullopt, std::nullopt, DetectedLanguage{"fr", 0.4f}, defaults, {"fr", "no-incumbent"}},
      {"xx", std::nullopt, DetectedLanguage{"fr", 0.4f}, defaults, {"fr", "no-incumbent"}},  // unknown code
      {"en", 0.1f, std::nullopt, defaults, {"en", "detect-failed"}},
      {std::nullopt, std::nullopt, std::nullopt, defaults, {std::nullopt, "detect-failed"}},
      {"en", std::numeric_limits<float>::quiet_NaN(), DetectedLanguage{"de", 0.99f}, defaults, {"en", "held"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_language(c.incumbent, c.incumbent_p, c.detected, c.thresholds), c.expected)
        << c.incumbent.value_or("-") << " vs " << (c.detected ? c.detected->code : "-");
}

TEST(WhisperLanguage, IncumbentPrefersAUsablePreviousLanguage) {
  EXPECT_EQ(incumbent_language({"de", "fr"}), "fr");
  EXPECT_EQ(incumbent_language({"fr", "  AUTO "}), "fr");
  EXPECT_EQ(incumbent_language({"fr", " "}), "fr");
  EXPECT_EQ(incumbent_language({" de ", std::nullopt}), "de");
  EXPECT_EQ(incumbent_language({"auto", std::nullopt}), std::nullopt);
}

// A window decoded before the one ahead of it was taken in began from an older language hint; its
// result stands only where the hint the run holds now would have led to the same language.
TEST(WhisperLanguage, ADecisionHoldsWhenTheHintNowLeadsToTheSameLanguage) {
  struct Case {
    LanguageHints began;
    LanguageHints now;
    const char* resolved;
    bool holds;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt}, {std::nullopt, "en"}, "en", true},  // detection named what came to be carried
      {{"de", std::nullopt}, {"de", "fr"}, "de", false},                 // held "de"; from "fr" it could hold "fr"
      {{"de", std::nullopt}, {"de", "fr"}, "fr", true},
      {{"de", "fr"}, {"de", " fr "}, "de", true},                        // the same incumbent
      {{std::nullopt, std::nullopt}, {"auto", "auto"}, "auto", true},    // neither names one
      {{std::nullopt, std::nullopt}, {std::nullopt, "de"}, "auto", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decision_holds(c.began, c.now, c.resolved), c.holds)
        << c.began.previous.value_or("-") << " → " << c.now.previous.value_or("-") << " resolved " << c.resolved;
}

TEST(WhisperPolicy, EnvironmentOverridesTheCallersPolicy) {
  talvora_test::EnvGuard env;
  for (const char* v : {"TALVORA_WHISPER_LOGPROB_THOLD", "TALVORA_WHISPER_BEST_OF", "TALVORA_WHISPER_TEMPERATURE_INC",
                        "TALVORA_WHISPER_SUPPRESS_NST"})
    env.unset(v);
  struct Case {
    const char* best_of;
    std::uint64_t expected;
  };
  for (const Case c : {Case{"0", 1}, Case{"+3", 3}, Case{"-2", 5}, Case{"3 ", 5}, Case{"7", 7}}) {
    env.set("TALVORA_WHISPER_BEST_OF", c.best_of);
    WhisperDecodePolicy p;
    apply_policy_overrides(p);
    EXPECT_EQ(p.best_of, c.expected) << c.best_of;
  }
  env.set("TALVORA_WHISPER_LOGPROB_THOLD", "-1.5");
  env.set("TALVORA_WHISPER_TEMPERATURE_INC", "0.5");
  for (const auto& [value, on] :
       std::vector<std::pair<const char*, bool>>{{"FALSE", false}, {"0", false}, {"no", true}}) {
    env.set("TALVORA_WHISPER_SUPPRESS_NST", value);
    WhisperDecodePolicy p;
    apply_policy_overrides(p);
    EXPECT_EQ(p.suppress_nst, on) << value;
    EXPECT_FLOAT_EQ(p.logprob_thold, -1.5f);
    EXPECT_FLOAT_EQ(p.temperature_inc, 0.5f);
  }
  EXPECT_EQ(policy_rungs(0.2f), 6u);  // 0, .2, .4, .6, .8, 1.0
  EXPECT_EQ(policy_rungs(0.5f), 3u);
  EXPECT_EQ(policy_rungs(0.0f), 1u);
  EXPECT_EQ(policy_rungs(-1.0f), 1u);
}

TEST(WhisperPolicy, TheFallBackLadderStaysWithinTheDefaultRungCount) {
  talvora_test::EnvGuard env;
  struct Case {
    const char* increment;
    float used;
  };
  // A tiny increment would make a ladder that never reaches 1.0 in float arithmetic.
  for (const Case c : {Case{"1e-9", 0.2f}, Case{"1e-30", 0.2f}, Case{"0.1", 0.2f}, Case{"0.19", 0.19f},
                       Case{"0.25", 0.25f}, Case{"1", 1.0f}, Case{"-0.3", -0.3f}}) {
    env.set("TALVORA_WHISPER_TEMPERATURE_INC", c.increment);
    WhisperDecodePolicy p;
    apply_policy_overrides(p);
    EXPECT_FLOAT_EQ(p.temperature_inc, c.used) << c.increment;
    EXPECT_LE(policy_rungs(p.temperature_inc), kMaxTemperatureRungs) << c.increment;
  }
  // The count itself always ends, whatever the increment.
  EXPECT_EQ(policy_rungs(1e-9f), kRungCountCap);
}

TEST(WhisperThreads, ClampedToSixteen) {
  talvora_test::EnvGuard env;
  env.unset("TALVORA_WHISPER_THREADS");
  EXPECT_EQ(decode_thread_count(0), 1);
  EXPECT_EQ(decode_thread_count(-3), 1);
  EXPECT_EQ(decode_thread_count(8), 8);
  EXPECT_EQ(decode_thread_count(64), 16);
  const int automatic = decode_thread_count(std::nullopt);
  EXPECT_GE(automatic, 1);
  EXPECT_LE(automatic, 16);
  // A fixed count stands in only where the caller names none.
  for (const auto& [fixed, expected] : std::vector<std::pair<std::string, int>>{{"3", 3}, {"99", 16}, {"0", 1}}) {
    env.set("TALVORA_WHISPER_THREADS", fixed);
    EXPECT_EQ(decode_thread_count(std::nullopt), expected) << fixed;
    EXPECT_EQ(decode_thread_count(8), 8) << fixed;
  }
}

// The default count leaves the processors other programs keep busy to them: more threads than free
// processors wait for each other's turn at every step. A process held to some of the processors
// (taskset) counts only those.
TEST(WhisperThreads, TheDefaultLeavesBusyProcessorsAlone) {
  struct Case {
    unsigned online;
    unsigned usable;
    std::optional<unsigned> elsewhere;
    int expected;
  };
  for (const Case& c : std::vector<Case>{{15, 15, 0u, 15},
                                         {15, 15, 4u, 11},
                                         {15, 15, 15u, 1},
                                         {15, 15, 40u, 1},
                                         {8, 8, std::nullopt, 8},
                                         {32, 32, 0u, 16},
                                         {32, 32, 20u, 12},
                                         {1, 1, 0u, 1},
                                         // held to 8 of 15
                                         {15, 8, std::nullopt, 8},
                                         {15, 8, 0u, 8},
                                         {15, 8, 7u, 8},
                                         {15, 8, 10u, 5},
                                         {15, 8, 30u, 1},
                                         {15, 1, 0u, 1},
                                         // a mask wider than the count online is read as every processor
                                         {4, 9, 0u, 4}})
    EXPECT_EQ(threads_beside_other_work(c.online, c.usable, c.elsewhere), c.expected)
        << c.online << " online, " << c.usable << " usable, " << c.elsewhere.value_or(999) << " elsewhere";
}

// A decode on a thread held to one processor takes one thread, however many the machine has.
TEST(WhisperThreads, TheDefaultCountsOnlyTheProcessorsTheThreadMayUse) {
  talvora_test::EnvGuard env;
  env.unset("TALVORA_WHISPER_THREADS");
  int threads = 0;
  std::thread held([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
    ASSERT_LT(first, CPU_SETSIZE);
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    threads = decode_thread_count(std::nullopt);
  });
  held.join();
  EXPECT_EQ(threads, 1);
}

// Other programs keeping every processor busy leave a default decode one thread; this process's own
// busy threads are not counted against it.
TEST(WhisperThreads, EveryProcessorBusyElsewhereLeavesOne) {
  talvora_test::EnvGuard env;
  env.unset("TALVORA_WHISPER_THREADS");
  const unsigned online = std::thread::hardware_concurrency();
  ASSERT_GT(online, 0u);
  namespace util = talvora_offline_lib::util;
  std::vector<util::Child> children;
  for (unsigned i = 0; i < online; ++i) {
    auto child = util::spawn({.program = "/bin/sh", .args = {"-c", "while :; do :; done"}});
    ASSERT_TRUE(child) << child.error();
    children.push_back(std::move(*child));
  }
  // Each spinner is runnable from its first instruction; the count is read until they all show.
  int threads = 0;
  for (int i = 0; i < 500 && (threads = decode_thread_count(std::nullopt)) != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& c : children) (void)c.kill();
  EXPECT_EQ(threads, 1);
}

TEST(WhisperAudioContext, SizedToTheWindowOnlyWhenAskedFor) {
  talvora_test::EnvGuard env;
  env.unset("TALVORA_WHISPER_AUDIO_CTX");
  EXPECT_EQ(audio_context_frames(16000 * 20), 0) << "the whole view by default";
  env.set("TALVORA_WHISPER_AUDIO_CTX", "1");
  const std::pair<std::size_t, int> cases[] = {
      {0, 64},                 // the margin alone
      {1, 64},                 // one frame and the margin
      {16000 * 2, 192},        // 100 frames + 50
      {16000 * 20, 1088},      // 1000 + 50
      {16000 * 22 + 1, 1152},  // 1101 + 50
      {16000 * 28, 1472},      // 1400 + 50
      {16000 * 29, 0},         // 1450 + 50 reaches the whole view
      {16000 * 40, 0},         // longer than one view
  };
  for (const auto& [samples, frames] : cases) EXPECT_EQ(audio_context_frames(samples), frames) << samples;
}

TEST(WhisperContext, AlignmentPresetsByModelId) {
  EXPECT_EQ(alignment_for_model("whisper-tiny-en"), (AlignmentSetting{WHISPER_AHEADS_TINY_EN, -1}));
  EXPECT_EQ(alignment_for_model("whisper-large-v3-turbo"), (AlignmentSetting{WHISPER_AHEADS_LARGE_V3_TURBO, -1}));
  for (const char* id : {"whisper-small", "whisper-medium", "my-whisper", "WHISPER-TINY-EN"})
    EXPECT_EQ(alignment_for_model(id), (AlignmentSetting{WHISPER_AHEADS_N_TOP_MOST, 4})) << id;
}

// A header of a published model shape picks that model's heads whatever the id; any other shape
// leaves the choice to the id.
TEST(WhisperContext, AlignmentPresetsByTheFilesShape) {
  const auto shape = [](std::int32_t vocab, std::int32_t mels, std::int32_t audio_layers, std::int32_t state,
                        std::int32_t text_layers, std::int32_t heads) {
    WhisperHeader h;
    h.n_vocab = vocab;
    h.n_audio_ctx = 1500;
    h.n_audio_state = state;
    h.n_audio_head = heads;
    h.n_audio_layer = audio_layers;
    h.n_text_ctx = 448;
    h.n_text_state = state;
    h.n_text_head = heads;
    h.n_text_layer = text_layers;
    h.n_mels = mels;
    return h;
  };
  const auto preset = [](int p) { return AlignmentSetting{p, -1}; };
  const AlignmentSetting top_most{WHISPER_AHEADS_N_TOP_MOST, 4};
  const struct {
    const char* name;
    const char* model_id;
    WhisperHeader header;
    AlignmentSetting want;
  } cases[] = {
      {"base.en under the small id", "whisper-small", shape(51864, 80, 6, 512, 6, 8), preset(WHISPER_AHEADS_BASE_EN)},
      {"small", "whisper-small", shape(51865, 80, 12, 768, 12, 12), preset(WHISPER_AHEADS_SMALL)},
      {"small.en", "whisper-small", shape(51864, 80, 12, 768, 12, 12), preset(WHISPER_AHEADS_SMALL_EN)},
      {"medium", "whisper-medium", shape(51865, 80, 24, 1024, 24, 16), preset(WHISPER_AHEADS_MEDIUM)},
      {"tiny", "whisper-tiny-en", shape(51865, 80, 4, 384, 4, 6), preset(WHISPER_AHEADS_TINY)},
      {"large-v3", "whisper-medium", shape(51866, 128, 32, 1280, 32, 20), preset(WHISPER_AHEADS_LARGE_V3)},
      {"large-v3-turbo", "whisper-large-v3-turbo", shape(51866, 128, 32, 1280, 4, 20),
       preset(WHISPER_AHEADS_LARGE_V3_TURBO)},
      {"large-v2 shares large-v1's shape", "whisper-medium", shape(51865, 80, 32, 1280, 32, 20), top_most},
      {"an unknown shape goes by the id", "whisper-tiny-en", shape(51864, 80, 5, 384, 4, 6),
       preset(WHISPER_AHEADS_TINY_EN)},
      {"an unknown shape under another id", "whisper-small", shape(51865, 80, 12, 768, 8, 12), top_most},
  };
  for (const auto& c : cases) EXPECT_EQ(alignment_for_model(c.model_id, c.header), c.want) << c.name;

  // The header our loader reads from the base.en file.
  const std::filesystem::path base_en = talvora_test::deps_dir() / "models" / "ggml-base.en.bin";
  auto header = checked_whisper_header("whisper-small", base_en);
  ASSERT_TRUE(header) << header.error();
  ASSERT_TRUE(header->has_value());
  EXPECT_EQ(alignment_for_model("whisper-small", *header), preset(WHISPER_AHEADS_BASE_EN));
  auto missing = checked_whisper_header("whisper-small", "/nonexistent/ggml-small.bin");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// A file under a catalog name is checked before whisper.cpp reads it: not a model, a damaged header
// or a model without the shape the name needs is an error naming the file, never a crash.
TEST(WhisperContext, HandPlacedFilesAreCheckedBeforeLoading) {
  talvora_test::TempDir dir;
  const std::filesystem::path base_en = talvora_test::deps_dir() / "models" / "ggml-base.en.bin";
  const std::string base_header = talvora_test::read_file(base_en).substr(0, 48);
  std::string no_layers = base_header;
  std::memset(no_layers.data() + 4 + 8 * 4, 0, 4);  // n_text_layer

  talvora_test::write_file(dir / "text.bin", "these are meeting notes, not a model\n");
  talvora_test::write_file(dir / "empty.bin", "");
  talvora_test::write_file(dir / "gguf.bin", "GGUF" + std::string(200, '\0'));
  talvora_test::write_file(dir / "damaged.bin", no_layers + std::string(1024, '\0'));
  const auto named = [&](const char* name) { return (dir / name).string(); };
  const struct {
    const char* model_id;
    std::filesystem::path file;
    std::string error;
  } cases[] = {
      {"whisper-small", dir / "text.bin", "model file " + named("text.bin") + " is not a whisper model"},
      {"whisper-small", dir / "empty.bin", "model file " + named("empty.bin") + " is not a whisper model"},
      {"whisper-medium", dir / "gguf.bin", "model file " + named("gguf.bin") + " is not a whisper model"},
      {"whisper-small", dir / "damaged.bin",
       "model file " + named("damaged.bin") + " has a damaged whisper header (n_text_layer 0)"},
      {"whisper-large-v3-turbo", base_en,
       "model file " + base_en.string() +
           " does not fit whisper-large-v3-turbo: it has 80 mel bins and 6 decoder layers of 8 heads, the model "
           "needs 128 mel bins and at least 4 decoder layers of 15 heads; it would load under the name "
           "ggml-medium-q5_0.bin or ggml-small-q5_1.bin"},
  };
  for (const auto& c : cases) {
    auto loaded = load_whisper_context(c.model_id, c.file);
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_EQ(loaded.error(), c.error);
  }

  // Models of a fitting shape still load, also under another size's name.
  EXPECT_TRUE(check_whisper_model_file("whisper-small", base_en)) << "base.en as small";
  EXPECT_TRUE(check_whisper_model_file("whisper-tiny-en", talvora_test::whisper_tiny_random_model()));
}

TEST(WhisperContext, LoadFailuresNameThePath) {
  auto missing = load_whisper_context("whisper-small", "/nonexistent/ggml-small.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "create whisper context /nonexistent/ggml-small.bin: Failed to create a new whisper context.");

  auto nul = load_whisper_context("whisper-small", std::string("/tmp/a\0b.bin", 12));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().find("A null byte was detected in a user-provided string. Index: 6"), std::string::npos)
      << nul.error();
  EXPECT_EQ(whisper_full_error(7), "whisper full: Failed to run the encoder.");
  EXPECT_EQ(whisper_full_error(3),
            "whisper full: Generic whisper error. Varies depending on the function. Error code: 3");
}

TEST(LoadStep, OnlyTheExactParakeetPrefixChoosesParakeet) {
  auto whisper = load_speech_backend("Parakeet-ultra", "/none/parakeet-ultra-encoder.onnx", std::nullopt);
  ASSERT_FALSE(whisper);
  EXPECT_EQ(whisper.error().rfind("create whisper context ", 0), 0u) << whisper.error();
  auto parakeet = load_speech_backend("parakeet-ultra", "/none/model.onnx", std::nullopt);
  ASSERT_FALSE(parakeet);
  EXPECT_EQ(parakeet.error(), "/none/model.onnx is not a `<name>-encoder.onnx`");
}

}  // namespace
