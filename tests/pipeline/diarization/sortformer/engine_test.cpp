#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/diarization/sortformer/engine.hpp"
#include "pipeline/diarization/sortformer/engine_state.hpp"
#include "pipeline/diarization/sortformer/model_interface.hpp"
#include "pipeline/diarization/sortformer/sortformer_test_support.hpp"
#include "support/test_support.hpp"

namespace sf = talvora_offline_lib::pipeline::diarization::sortformer;
using talvora_offline_lib::pipeline::diarization::SampleRun;
using talvora_test::TempDir;

namespace {

constexpr std::size_t kSampleRate = 16000;

using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Every run lies inside the recording, has a speaker column, and the list is sorted by start, then speaker.
void expect_well_formed(const std::vector<SampleRun>& runs, std::size_t n_samples) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const SampleRun& r = runs[i];
    EXPECT_LT(r.start, r.end) << i;
    EXPECT_LE(r.end, n_samples) << i;
    EXPECT_GE(r.speaker, 0) << i;
    EXPECT_LT(r.speaker, 8) << i;
    if (i > 0) {
      const SampleRun& p = runs[i - 1];
      EXPECT_TRUE(p.start < r.start || (p.start == r.start && p.speaker <= r.speaker)) << i;
    }
  }
}

class SortformerEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new TempDir();
    // Weights beside the graph in a .data file, as the catalog's model ships.
    good_ = new std::filesystem::path(sortformer_test::generate_sortformer(models_->path(), "good", true));
  }
  static void TearDownTestSuite() {
    delete good_;
    delete models_;
  }
  static std::unique_ptr<sf::SortformerEngine> load_good() {
    auto engine = sf::load_sortformer(*good_, 2);
    EXPECT_TRUE(engine) << engine.error();
    return engine ? std::move(*engine) : nullptr;
  }

  static TempDir* models_;
  static std::filesystem::path* good_;
};

TempDir* SortformerEngineTest::models_ = nullptr;
std::filesystem::path* SortformerEngineTest::good_ = nullptr;

TEST_F(SortformerEngineTest, StreamsChunkByChunkAndEveryCallStartsFromAResetState) {
  auto engine = load_good();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->static_shapes);
  // 70 s: 7001 frames, three chunks; the first already overflows and compresses the cache.
  const std::vector<float> samples = sortformer_test::chirp_with_noise(70.0);
  Calls calls;
  auto first = sf::sortformer_diarize(*engine, samples, [&](std::uint64_t done, std::uint64_t total) {
    calls.emplace_back(done, total);
    return true;
  });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(calls, (Calls{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_FALSE(first->empty());
  expect_well_formed(*first, samples.size());

  // A stop after the first chunk gives no runs, and the engine stays usable.
  calls.clear();
  auto stopped = sf::sortformer_diarize(*engine, samples, [&](std::uint64_t done, std::uint64_t total) {
    calls.emplace_back(done, total);
    return false;
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Model error: stopped after chunk 1 of 3");
  EXPECT_EQ(calls, (Calls{{1, 3}}));

  // Nothing of the earlier calls carries over: the same recording gives the same runs.
  auto again = sf::sortformer_diarize(*engine, samples, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
}

TEST_F(SortformerEngineTest, RecordingLengthsAtTheChunkEdges) {
  auto engine = load_good();
  ASSERT_TRUE(engine);
  const std::vector<float> noise = sortformer_test::chirp_with_noise(30.0);
  const struct {
    std::size_t samples;
    std::uint64_t chunks;
  } cases[] = {
      {0, 1},                   // one frame, one chunk, no samples to cover
      {100, 1},                 // shorter than a hop
      {2720 * 160, 2},          // 2721 frames: the second chunk holds one frame, padded to 8
      {2720 * 160 - 160, 1},    // 2720 frames fill exactly one chunk
      {noise.size(), 2},        // 30 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> samples(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(c.samples));
    Calls calls;
    auto runs = sf::sortformer_diarize(*engine, samples, [&](std::uint64_t done, std::uint64_t total) {
      calls.emplace_back(done, total);
      return true;
    });
    ASSERT_TRUE(runs) << runs.error();
    ASSERT_EQ(calls.size(), c.chunks);
    EXPECT_EQ(calls.back(), std::make_pair(c.chunks, c.chunks));
    expect_well_formed(*runs, c.samples);
    if (c.samples == 0) {
      EXPECT_TRUE(runs->empty());
    }
    if (c.samples == 100) {
      for (const SampleRun& r : *runs) {
        EXPECT_EQ(r.start, 0u);
        EXPECT_EQ(r.end, 100u);
      }
    }
  }
}

TEST_F(SortformerEngineTest, AModelWithAFixedChunkLengthGetsFullWindows) {
  const auto path = sortformer_test::generate_sortformer(models_->path(), "static");
  auto engine = sf::load_sortformer(path, 1);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_TRUE((*engine)->static_shapes);
  const std::vector<float> samples = sortformer_test::chirp_with_noise(30.0);
  auto runs = sf::sortformer_diarize(**engine, samples, {});
  ASSERT_TRUE(runs) << runs.error();
  expect_well_formed(*runs, samples.size());
}

TEST_F(SortformerEngineTest, AMissingModelFileIsAnOnnxRuntimeLoadError) {
  const auto path = models_->path() / "absent.onnx";
  auto engine = sf::load_sortformer(path, 1);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "load sortformer model: ONNX Runtime error: File at `" + path.string() + "` does not exist");
}

// Models of another interface end in an error text from load or from the run, never in a read past
// an output or a stop of the process.
TEST_F(SortformerEngineTest, ModelsOfAnotherInterfaceAreRefusedWithAClearError) {
  const std::string load = "load sortformer model: ";
  const struct {
    const char* variant;
    bool at_load;
    std::string error;
  } cases[] = {
      {"no-hires", true,
       load + "Config error: this ONNX has no preds_diar/preds_hires outputs; it looks like a Sortformer v2 export. "
              "Export Nemotron-3 Diarization with scripts/export_diar_sortformer"},
      {"no-embs", true, load + "Config error: this ONNX has no chunk_pre_encode_embs output"},
      {"no-fifo", true, load + "Config error: this ONNX has no fifo input"},
      {"mels-80", true, load + "Model error: input chunk is f32 [1, ?, 80], expected f32 [1, ?, 128]"},
      {"int32-lengths", true, load + "Model error: input chunk_lengths is i32 [1], expected i64 [1]"},
      {"diar-4spk", true, load + "Model error: output preds_diar is f32 [1, ?, 4], expected f32 [1, ?, 8]"},
      {"int-diar", true, load + "Model error: output preds_diar is i64 [1, ?, 8], expected f32 [1, ?, 8]"},
      {"hires-2d", true, load + "Model error: output preds_hires is f32 [?, 8], expected f32 [1, ?, 8]"},
      {"embs-256", true,
       load + "Model error: output chunk_pre_encode_embs is f32 [1, ?, 256], expected f32 [1, ?, 512]"},
      {"static-wrong", true, load + "Config error: chunk input is declared with 1000 frames; the engine passes 3040 per chunk"},
      {"sil-nan", true, load + "Config error: learnable_sil_emb holds a value that is not a finite number: nan"},
      // Open shapes are only known after a run. The second chunk (a cache of 264 and a FIFO of 40
      // frames, then 36 of its own) needs 340 rows of preds_diar and 2720 of preds_hires.
      {"short-diar", false, "Model error: preds_diar has shape [1, 36, 8]; expected [1, at least 340, 8]"},
      {"short-hires", false, "Model error: preds_hires has shape [1, 288, 8]; expected [1, at least 2720, 8]"},
      {"wide-diar-dynamic", false, "Model error: preds_diar has shape [1, 376, 4]; expected [1, at least 340, 8]"},
  };
  const std::vector<float> samples = sortformer_test::chirp_with_noise(30.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto engine = sf::load_sortformer(sortformer_test::generate_sortformer(models_->path(), c.variant), 1);
    if (c.at_load) {
      ASSERT_FALSE(engine);
      EXPECT_EQ(engine.error(), c.error);
      continue;
    }
    ASSERT_TRUE(engine) << engine.error();
    auto runs = sf::sortformer_diarize(**engine, samples, {});
    ASSERT_FALSE(runs);
    EXPECT_EQ(runs.error(), c.error);
  }
}

TEST(SortformerSilenceEmbedding, TakesExactly512NumbersFromTheMetadata) {
  auto numbers = [](std::size_t count, std::size_t bad_at = SIZE_MAX) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += i % 2 ? ", " : ",";
      text += i == bad_at ? std::string(" x1 ") : std::to_string(0.25 * static_cast<double>(i % 7) - 0.5);
    }
    return text;
  };
  const std::vector<float> zeros(512, 0.0f);
  const struct {
    const char* name;
    std::map<std::string, std::string> metadata;
    bool parsed;     // false: 512 zeros
    float value_200;  // the 201st number taken
  } cases[] = {
      {"absent", {{"chunk_len", "340"}}, false, 0.0f},
      {"512", {{"learnable_sil_emb", numbers(512)}}, true, 0.5f},
      {"511", {{"learnable_sil_emb", numbers(511)}}, false, 0.0f},
      {"513", {{"learnable_sil_emb", numbers(513)}}, false, 0.0f},
      // The unparsable piece is skipped: the numbers after it move up by one.
      {"513_one_unparsable", {{"learnable_sil_emb", numbers(513, 200)}}, true, 0.75f},
  };
  for (const auto& c : cases) {
    auto sil = sf::silence_embedding_from(c.metadata);
    ASSERT_TRUE(sil) << c.name << ": " << sil.error();
    ASSERT_EQ(sil->size(), 512u) << c.name;
    if (!c.parsed) {
      EXPECT_EQ(*sil, zeros) << c.name;
      continue;
    }
    EXPECT_EQ((*sil)[0], -0.5f) << c.name;
    EXPECT_EQ((*sil)[6], 1.0f) << c.name;
    EXPECT_EQ((*sil)[200], c.value_200) << c.name;
  }
}

}  // namespace
