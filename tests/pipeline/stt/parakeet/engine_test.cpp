// The Parakeet engine through ONNX Runtime with the generated random-weight graphs: loading and its
// refusals, decoding pieces of audio end to end, and graphs of the wrong shape.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "pipeline/stt/parakeet/engine.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib::pipeline::stt;
using namespace talvora_offline_lib::pipeline::stt::parakeet;
namespace fs = std::filesystem;

// The variant picks only the directory: "" gives "parakeet", "bad-state" gives
// "parakeet-bad-state". File names are the same in each, which lets files_in serve them all.
fs::path model_dir(const std::string& variant = "") {
  return talvora_test::test_models_dir() / (variant.empty() ? "parakeet" : "parakeet-" + variant);
}

// The result is dereferenced unchecked. That holds because the fixed name has the
// `<name>-encoder.onnx` form, the one condition the test below shows being refused.
ParakeetModelFiles files_in(const fs::path& dir) { return *parakeet_model_files(dir / "parakeet-ultra-encoder.onnx"); }

// A refused load is recorded and returned as null, so callers assert on the pointer before they
// use it. Tests that expect a refusal call load_parakeet directly.
std::shared_ptr<const ParakeetEngine> load(const std::string& variant = "", std::optional<std::uint32_t> threads = 2) {
  auto engine = load_parakeet("parakeet-ultra", files_in(model_dir(variant)), threads);
  EXPECT_TRUE(engine) << engine.error();
  return engine ? *engine : nullptr;
}

// A 300 Hz sine at 16 kHz plus a weaker one, never beyond 0.25 in size. It depends only on the
// index, so repeated calls give the same samples.
std::vector<float> tone(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = 0.2f * std::sin(2.0f * std::numbers::pi_v<float> * 300.0f * static_cast<float>(i) / 16000.0f) +
           0.05f * std::sin(static_cast<float>(i) * 0.37f);
  return x;
}

TEST(ParakeetFiles, DerivedFromTheEncoderName) {
  const auto files = parakeet_model_files("/m/parakeet-ultra-encoder.onnx");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->decoder, fs::path("/m/parakeet-ultra-decoder.onnx"));
  EXPECT_EQ(files->tokenizer, fs::path("/m/parakeet-ultra-tokenizer.json"));
  auto bad = parakeet_model_files("/m/model.onnx");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "/m/model.onnx is not a `<name>-encoder.onnx`");
}

TEST(ParakeetLoad, ThreadChoice) {
  // The cases walk down a fallback: 24 is held to 16, a first count of zero gives way to the
  // second (6), two absent counts give way to the third (8), and a third of zero still gives one
  // thread.
  EXPECT_EQ(default_parakeet_threads(24, 24, 48), 16u);
  EXPECT_EQ(default_parakeet_threads(0, 6, 12), 6u);
  EXPECT_EQ(default_parakeet_threads(std::nullopt, std::nullopt, 8), 8u);
  EXPECT_EQ(default_parakeet_threads(std::nullopt, std::nullopt, 0), 1u);
  // An explicit request for zero threads is raised to one as well.
  auto engine = load("", 0);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->threads, 1u);
}

// The pieces number 19 + 10 + 26 + 26 + 2 = 83 and take ids 0 to 82, which puts blank at 83. A
// change to the generated tokenizer moves this number.
TEST(ParakeetLoad, VocabularyEndsBeforeBlank) {
  auto engine = load();
  ASSERT_TRUE(engine);
  // The generated tokenizer: 19 named pieces, 10 digits, 26 letters, 26 marked letters, two bracketed.
  EXPECT_EQ(engine->blank_id(), 83u);
  EXPECT_EQ(engine->vocabulary.front(), "<unk>");
  EXPECT_EQ(engine->vocabulary[2], "\u2581the");
  EXPECT_EQ(engine->model_id, "parakeet-ultra");
}

TEST(ParakeetLoad, TokenizerMustEndInBlank) {
  // The test edits and deletes model files, so it works on a copy and leaves the shared models as
  // they are for the other tests.
  talvora_test::TempDir dir;
  for (const auto& entry : fs::directory_iterator(model_dir()))
    fs::copy(entry.path(), dir.path() / entry.path().filename());
  const fs::path tok = dir / "parakeet-ultra-tokenizer.json";
  std::string json = talvora_test::read_file(tok);
  // An added token after <blank> makes it no longer the last one.
  const std::string blank_entry = "\"content\": \"<blank>\"";
  ASSERT_NE(json.find(blank_entry), std::string::npos);
  const std::string extra =
      R"({"id": 84, "content": "<extra>", "single_word": false, "lstrip": false, "rstrip": false, )"
      R"("normalized": false, "special": true}, )";
  // 17 is the length of the searched text, so the entry lands first in the array, and its trailing
  // comma parts it from the next one. Its id of 84 is still one past blank's 83: the last token is
  // judged by id, not by place in the file.
  json.insert(json.find("\"added_tokens\": [") + 17, extra);
  talvora_test::write_file(tok, json);
  auto r = load_parakeet("parakeet-ultra", files_in(dir.path()), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tok.string() + ": `<blank>` is not the last token");

  fs::remove(tok);
  auto missing = load_parakeet("parakeet-ultra", files_in(dir.path()), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("tokenizer " + tok.string() + ": ", 0), 0u) << missing.error();
}

TEST(ParakeetLoad, BrokenGraphFilesFailWithCommit) {
  talvora_test::TempDir dir;
  for (const auto& entry : fs::directory_iterator(model_dir()))
    fs::copy(entry.path(), dir.path() / entry.path().filename());
  // The encoder is still whole here, so the error must name the decoder.
  talvora_test::write_file(dir / "parakeet-ultra-decoder.onnx", "not a graph");
  auto damaged = load_parakeet("parakeet-ultra", files_in(dir.path()), 1);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().rfind("commit " + (dir / "parakeet-ultra-decoder.onnx").string() + ": ", 0), 0u)
      << damaged.error();

  // The encoder graph keeps its weights in this separate file. The decoder is still damaged, yet
  // the error now names the encoder, which shows that the encoder is committed first.
  fs::remove(dir / "parakeet-ultra-encoder.onnx.data");
  auto no_weights = load_parakeet("parakeet-ultra", files_in(dir.path()), 1);
  ASSERT_FALSE(no_weights);
  EXPECT_EQ(no_weights.error().rfind("commit " + (dir / "parakeet-ultra-encoder.onnx").string() + ": ", 0), 0u)
      << no_weights.error();
}

TEST(ParakeetDecode, PiecesOf24SecondsWithTheShortTailDropped) {
  auto engine = load();
  ASSERT_TRUE(engine);
  // Audio one sample short of a tenth of a second gives an empty list, not an error.
  EXPECT_TRUE(parakeet_transcribe(*engine, tone(1599), nullptr)->empty());

  // Random weights emit noise, but every word must lie inside its audio and be well formed.
  for (const std::size_t n : {std::size_t{48'000}, std::size_t{385'600}}) {
    // 48,000 samples are three seconds in a single piece; 385,600 are one full piece of 384,000
    // and a tail of 1,600.
    auto chunks = parakeet_transcribe(*engine, tone(n), nullptr);
    ASSERT_TRUE(chunks) << chunks.error();
    const double seconds = static_cast<double>(n) / 16000.0;
    for (const auto& c : *chunks) {
      EXPECT_FALSE(c.words.empty());
      EXPECT_LE(c.start, c.end);
      for (const auto& w : c.words) {
        EXPECT_FALSE(w.word.empty());
        EXPECT_GE(w.start, 0.0);
        EXPECT_LE(w.start, w.end);
        // The start gets 0.08 s of slack past the audio, so three seconds allow 3.08. The end is
        // held only to be no earlier than the start.
        EXPECT_LE(w.start, seconds + 0.08);
        ASSERT_TRUE(w.confidence);
        EXPECT_GE(*w.confidence, 0.0);
        EXPECT_LE(*w.confidence, 1.0);
      }
    }
  }
}

TEST(ParakeetDecode, EachPieceIsDecodedOnItsOwnAndShiftedBy24Seconds) {
  auto engine = load();
  ASSERT_TRUE(engine);
  // 24 s at 16 kHz are 384,000 samples, so this makes one full piece and a second one of two
  // seconds.
  const auto x = tone(384'000 + 32'000);
  const auto first = parakeet_decode(*engine, std::span<const float>(x).first(384'000), nullptr);
  const auto second = parakeet_decode(*engine, std::span<const float>(x).subspan(384'000), nullptr);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // Each piece's times count from its own beginning; the second argument moves them to their place
  // in the whole audio, 0 s and then 24 s.
  std::vector<Word> expected = group_piece_words(*first, 0.0);
  for (auto& w : group_piece_words(*second, 24.0)) expected.push_back(std::move(w));

  auto chunks = parakeet_transcribe(*engine, x, nullptr);
  ASSERT_TRUE(chunks) << chunks.error();
  std::vector<Word> words;
  for (const auto& c : *chunks) words.insert(words.end(), c.words.begin(), c.words.end());
  // Times and confidences would differ if anything carried over from the first piece to the
  // second. Chunks are flattened first, so how words are split into chunks does not matter here.
  EXPECT_EQ(words, expected);
}

// A running job follows the decode piece by piece, and a cancel ends it before the next piece.
TEST(ParakeetDecode, AWatchHearsEachPieceAndAStopEndsTheDecodeBeforeTheNext) {
  auto engine = load();
  ASSERT_TRUE(engine);
  const auto x = tone(3 * kPieceSamples);
  std::vector<double> shown;
  // The first callback receives the finished share, the second is asked whether to stop. Left
  // empty, it means the decode runs to its end.
  const DecodeWatch follow{[&](double f) { shown.push_back(f); }, {}};
  ASSERT_TRUE(parakeet_transcribe(*engine, x, nullptr, &follow));
  EXPECT_EQ(shown, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));

  // The stop is asked for once the first piece is done: the other two are never decoded.
  shown.clear();
  // The stop answers yes as soon as one share has been reported, which is why the list is cleared
  // first: old entries would stop the decode before any piece. A stopped decode returns an error,
  // not the words found so far.
  const DecodeWatch stop{[&](double f) { shown.push_back(f); }, [&] { return !shown.empty(); }};
  auto stopped = parakeet_transcribe(*engine, x, nullptr, &stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), std::string(kDecodeStopped));
  EXPECT_EQ(shown, std::vector<double>{1.0 / 3});
}

TEST(ParakeetHotwords, TermsTokenizedWithTheEnginesTokenizer) {
  auto engine = load();
  ASSERT_TRUE(engine);
  const auto ids = tokenize_term(*engine, "Morvane");
  ASSERT_TRUE(ids);
  // The term is tokenized as the start of a word, hence the marker on its first piece. Ids are
  // looked up by text, so the test does not depend on their numbers.
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{*engine->tokenizer->token_to_id("\u2581Mor"),
                                              *engine->tokenizer->token_to_id("vane")}));
  EXPECT_FALSE(tokenize_term(*engine, ""));
  EXPECT_FALSE(tokenize_term(*engine, "QX"));  // capitals the vocabulary cannot write: <unk>
  const std::vector<std::string> unwritable = {"QX", ""};
  // When no term can be written the result is empty, not a boost without terms.
  EXPECT_FALSE(build_hotword_boost(*engine, unwritable, kRootBonus, kContinuationBonus));
  const std::vector<std::string> terms = {"Morvane", "Talvora", "QX"};
  const auto boost = build_hotword_boost(*engine, terms, kRootBonus, kContinuationBonus);
  ASSERT_TRUE(boost);
  // The root has one child for each distinct first token: one for "Morvane", one for "Talvora".
  // "QX" is skipped without spoiling the others.
  EXPECT_EQ(boost->nodes[0].size(), 2u);
  auto boosted = parakeet_transcribe(*engine, tone(32'000), &*boost);
  EXPECT_TRUE(boosted) << boosted.error();
}

TEST(ParakeetDecode, GraphsOfTheWrongShapeGiveErrors) {
  // Both faulty graphs load without complaint; their shapes are refused only when a decode reads
  // the outputs.
  auto bad_state = load("bad-state");
  ASSERT_TRUE(bad_state);
  auto a = parakeet_transcribe(*bad_state, tone(32'000), nullptr);
  // Random scores pick a piece within two seconds; its state output is then refused.
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().rfind("decoder state output_states_1: ", 0), 0u) << a.error();

  auto bad_encoder = load("bad-encoder");
  ASSERT_TRUE(bad_encoder);
  // The encoder's output is checked before any token is chosen, so this error does not depend on
  // what the random scores pick.
  auto b = parakeet_transcribe(*bad_encoder, tone(32'000), nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().rfind("encoder output shape: ", 0), 0u) << b.error();
}

}  // namespace
