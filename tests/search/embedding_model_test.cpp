// The embedding model over the generated random-weight BGE-M3-shaped graphs, and its process-wide slot.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "compute/gate.hpp"
#include "llm/dispatch.hpp"
#include "search/search_fixture.hpp"
#include "startup/prewarm.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "support/test_models.hpp"

namespace {

namespace fs = std::filesystem;
using talvora_test::test_models_dir;
namespace emb = talvora_offline_lib::embeddings;

// "good" maps to the plain directory bge-m3, while another name becomes a suffix: "narrow" gives
// bge-m3-narrow.
fs::path variant_dir(const std::string& variant) {
  return test_models_dir() / (variant == "good" ? std::string("bge-m3") : "bge-m3-" + variant);
}

// A failed open is recorded with EXPECT, which does not end the test, and comes back as null.
// Callers therefore have to ASSERT on the pointer before they use it.
std::unique_ptr<emb::EmbeddingSession> open_variant(const std::string& variant) {
  auto s = emb::open_embedding_model(variant_dir(variant) / "bge-m3-int8.onnx",
                                     variant_dir(variant) / "bge-m3-tokenizer.json");
  EXPECT_TRUE(s) << s.error();
  return s ? std::move(*s) : nullptr;
}

// Vectors lie back to back in one flat buffer, so vector i starts at i * kEmbeddingDim. There is
// no bounds check here: the caller makes sure that the buffer holds more than i vectors.
float norm_of(const std::vector<float>& v, std::size_t i) {
  float s = 0;
  for (std::size_t d = 0; d < emb::kEmbeddingDim; ++d) s += v[i * emb::kEmbeddingDim + d] * v[i * emb::kEmbeddingDim + d];
  return std::sqrt(s);
}

// This is a plain dot product with no division by the lengths. It equals the cosine only for
// vectors that already have unit length, as the encoded ones here do.
float cosine(const std::vector<float>& a, std::size_t ia, const std::vector<float>& b, std::size_t ib) {
  float dot = 0;
  for (std::size_t d = 0; d < emb::kEmbeddingDim; ++d) dot += a[ia * emb::kEmbeddingDim + d] * b[ib * emb::kEmbeddingDim + d];
  return dot;
}

float max_diff(const std::vector<float>& a, std::size_t ia, const std::vector<float>& b, std::size_t ib) {
  float m = 0;
  for (std::size_t d = 0; d < emb::kEmbeddingDim; ++d) {
    m = std::max(m, std::abs(a[ia * emb::kEmbeddingDim + d] - b[ib * emb::kEmbeddingDim + d]));
  }
  return m;
}

// 33 texts of very different lengths run as 32 + 1; each vector has unit length and matches the
// vector of its text encoded alone (up to the batch-wide int8 activation scale), so padding does
// not leak into a vector through the attention mask.
TEST(EmbeddingModel, BatchesPadAndNormalise) {
  auto session = open_variant("good");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->has_token_type_ids());
  std::vector<std::string> texts;
  // Lengths run from 1 to 225 letters before " end". The letter repeats after 26 texts, but the
  // length still differs: texts 0 and 26 both use 'a', once and 183 times.
  for (int i = 0; i < 33; ++i) texts.push_back(std::string(static_cast<std::size_t>(1 + i * 7), 'a' + (i % 26)) + " end");
  // An empty text must keep its row and still get a unit vector; dropping it would shift the
  // vectors after it and fail the size check.
  texts[5] = "";
  auto all = emb::encode_embedding_batch(*session, texts);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 33 * emb::kEmbeddingDim);
  for (std::size_t i = 0; i < 33; ++i) EXPECT_NEAR(norm_of(*all, i), 1.0F, 1e-4F) << i;
  // These are the edges: the shortest text, the empty one, the last of the first batch, and the
  // one that runs in a batch of its own.
  for (std::size_t i : {0UL, 5UL, 31UL, 32UL}) {
    auto alone = emb::encode_embedding_batch(*session, {texts[i]});
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_GT(cosine(*all, i, *alone, 0), 0.999F) << "text " << i;
  }
  // Guards against a model that gives the same vector for all input, which would pass the checks
  // above.
  EXPECT_LT(cosine(*all, 0, *all, 1), 0.99F);
}

// A text past 512 tokens is cut: anything after the cut no longer changes its vector.
TEST(EmbeddingModel, TruncatesLongTexts) {
  auto session = open_variant("good");
  ASSERT_TRUE(session);
  std::string long_text;
  // The repeated words alone run past the cut, so the tail added to the second text lies wholly
  // behind it.
  for (int i = 0; i < 700; ++i) long_text += "zq ";
  // Both texts go in one call so that they share a batch and its activation scale. That is what
  // allows a limit as tight as 1e-5 below.
  auto a = emb::encode_embedding_batch(*session, {long_text, long_text + "completely different tail words"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_LT(max_diff(*a, 0, *a, 1), 1e-5F);
  auto shorter = emb::encode_embedding_batch(*session, {"zq zq zq"});
  ASSERT_TRUE(shorter);
  // A short text must differ clearly, or the near equality above would prove nothing about the
  // cut.
  EXPECT_GT(max_diff(*a, 0, *shorter, 0), 1e-3F);
}

TEST(EmbeddingModel, VariantsAndTheirErrors) {
  auto plain = open_variant("no-token-types");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_token_type_ids());
  auto v = emb::encode_embedding_batch(*plain, {"hello there"});
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->size(), emb::kEmbeddingDim);

  // Opened directly, because open_variant would record the expected failure as a test failure.
  auto no_hidden = emb::open_embedding_model(variant_dir("no-hidden") / "bge-m3-int8.onnx",
                                             variant_dir("no-hidden") / "bge-m3-tokenizer.json");
  ASSERT_FALSE(no_hidden);
  EXPECT_EQ(no_hidden.error(), "embedding model missing 'last_hidden_state' output (got [\"sentence_embedding\"])");

  // This graph opens without an error; its wrong width shows up when the output of the first
  // encode is checked.
  auto narrow = open_variant("narrow");
  ASSERT_TRUE(narrow);
  auto bad = emb::encode_embedding_batch(*narrow, {"hello"});
  ASSERT_FALSE(bad);
  // The message is matched in two pieces around the token count, so the test does not depend on
  // how the tokenizer splits "hello".
  EXPECT_TRUE(bad.error().starts_with("unexpected hidden state shape [1, ")) << bad.error();
  EXPECT_NE(bad.error().find(", 768], want [1, "), std::string::npos) << bad.error();

  // The model file is the good one, so the missing tokenizer is the sole reason to fail.
  auto missing_tok = emb::open_embedding_model(variant_dir("good") / "bge-m3-int8.onnx", variant_dir("good") / "nope.json");
  ASSERT_FALSE(missing_tok);
  EXPECT_TRUE(missing_tok.error().starts_with("load tokenizer ")) << missing_tok.error();
}

TEST(EmbeddingModel, TinyVectorsStayUnscaled) {
  // The layout is sequence, token, dimension: token t of sequence s starts at (s * 3 + t) *
  // kEmbeddingDim. Sequence 1 therefore starts at 3 * kEmbeddingDim, and index kEmbeddingDim is
  // token 1 of sequence 0.
  std::vector<float> hidden(2 * 3 * emb::kEmbeddingDim, 0.0F);
  hidden[0] = 1e-8F;                          // sequence 0, token 0: length below epsilon
  hidden[3 * emb::kEmbeddingDim + 1] = 3.0F;  // sequence 1, token 0
  hidden[3 * emb::kEmbeddingDim + 2] = 4.0F;
  hidden[emb::kEmbeddingDim] = 100.0F;        // later tokens are ignored
  std::vector<float> out;
  emb::pool_first_token(hidden, 2, 3, out);
  ASSERT_EQ(out.size(), 2 * emb::kEmbeddingDim);
  // Compared exactly: dividing by the tiny length would have turned this value into 1.
  EXPECT_EQ(out[0], 1e-8F);
  // The length of (3, 4) is 5, so the components become 3/5 and 4/5.
  EXPECT_FLOAT_EQ(out[emb::kEmbeddingDim + 1], 0.6F);
  EXPECT_FLOAT_EQ(out[emb::kEmbeddingDim + 2], 0.8F);
}

// Gives each test its own slot and data directory. The opener returns a scripted embedder and
// counts its runs, so these tests look at when a load happens and not at what the model computes.
class EmbedSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_.path() / "models");
    for (const char* f : {"bge-m3-int8.onnx", "bge-m3-tokenizer.json"}) {
      // Links, not copies: removing the models directory in a test deletes the links and leaves
      // the shared model files in place.
      fs::create_symlink(variant_dir("good") / f, data_.path() / "models" / f);
    }
    state_.set_opener([this](const fs::path&, const fs::path&) -> talvora_offline_lib::Result<emb::EmbedderHandle> {
      ++opens_;
      // Keeps the first load open long enough for the other threads to arrive while it runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return emb::EmbedderHandle(std::make_shared<talvora_test::ScriptedEmbedder>());
    });
  }
  emb::EmbedLoadOptions options() const { return {.app_data_dir = data_.path()}; }

  talvora_test::TempDir data_;
  emb::EmbedState state_;
  std::atomic<int> opens_{0};
  talvora_test::EnvGuard env_{"TALVORA_MODELS_DIR", std::nullopt};
};

// Callers that arrive while the first one loads wait for its model instead of loading their own.
TEST_F(EmbedSlot, ConcurrentFirstUsesLoadOnce) {
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      // Failures are counted here and checked after the join, on the test's own thread.
      if (!emb::ensure_embedding_session(state_, options())) ++failures;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(opens_.load(), 1);
  EXPECT_NE(state_.current(), nullptr);
}

// A caller that finds another's load under way waits for it only until its own token or deadline;
// the load goes on and serves the callers after it.
TEST_F(EmbedSlot, AWaitForAnothersLoadEndsAtItsTokenAndDeadline) {
  namespace rt = talvora_offline_lib::util::runtime;
  std::promise<void> release;
  std::atomic<bool> entered{false};
  // Replaces the fixture's opener with one that blocks until the test releases it. The shared
  // future can be copied, so the lambda that holds it can be copied too.
  state_.set_opener([gate = release.get_future().share(), &entered](const fs::path&, const fs::path&)
                        -> talvora_offline_lib::Result<emb::EmbedderHandle> {
    entered = true;
    gate.wait();
    return emb::EmbedderHandle(std::make_shared<talvora_test::ScriptedEmbedder>());
  });
  auto first = std::async(std::launch::async, [&] { return emb::ensure_embedding_session(state_, options()); });
  // The load must be under way before the next callers start; otherwise one of them could become
  // the loader instead of a waiter.
  ASSERT_TRUE(talvora_test::eventually([&] { return entered.load(); }));

  const rt::CancellationToken cancel;
  auto stopped = std::async(std::launch::async, [&] {
    return emb::ensure_embedding_session(state_, emb::waiting_with(options(), cancel));
  });
  cancel.cancel();
  // The 60 seconds are a bound for a broken build, not an expected time. The result is kept in a
  // flag and asserted later.
  const bool stopped_ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  emb::EmbedLoadOptions bounded = options();
  // The gate is still closed, so this caller can end only through its own deadline.
  bounded.deadline = rt::deadline_in(std::chrono::milliseconds(20));
  auto late = std::async(std::launch::async, [&] { return emb::ensure_embedding_session(state_, bounded); });
  const bool late_ended = late.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Must come before the assertions below. A future from std::async blocks in its destructor until
  // its thread ends, so returning early with the gate closed would hang the test.
  release.set_value();
  ASSERT_TRUE(stopped_ended) << "a cancelled caller still waits for another's load";
  ASSERT_TRUE(late_ended) << "a caller past its deadline still waits for another's load";
  const auto cancelled = stopped.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "wait for the embedding model's load: cancelled");
  const auto timed_out = late.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "wait for the embedding model's load: timed out");

  // The first caller still gets its model, although two others gave up waiting for it.
  EXPECT_TRUE(first.get());
  EXPECT_NE(state_.current(), nullptr);
  EXPECT_TRUE(emb::ensure_embedding_session(state_, options()));
}

TEST_F(EmbedSlot, StoredModelOutlivesItsFilesAndMissingFilesAreFetched) {
  ASSERT_TRUE(emb::ensure_embedding_session(state_, options()));
  fs::remove_all(data_.path() / "models");
  // Served from the slot: the files are gone and the count of opens stays at 1.
  EXPECT_TRUE(emb::ensure_embedding_session(state_, options()));
  EXPECT_EQ(opens_.load(), 1);

  // An empty model file counts as missing: the downloader runs (and fails against a closed port),
  // nothing is loaded and the slot stays empty.
  emb::EmbedState fresh;
  // Counts into the same counter, so a load by the new slot would raise it to 2.
  fresh.set_opener([this](const fs::path&, const fs::path&) -> talvora_offline_lib::Result<emb::EmbedderHandle> {
    ++opens_;
    return emb::EmbedderHandle(std::make_shared<talvora_test::ScriptedEmbedder>());
  });
  fs::create_directories(data_.path() / "models");
  talvora_test::write_file(data_.path() / "models" / "bge-m3-int8.onnx", "");
  talvora_test::EnvGuard server("TALVORA_MODEL_BASE_URL", "http://127.0.0.1:9");
  auto r = emb::ensure_embedding_session(fresh, options());
  EXPECT_FALSE(r);
  EXPECT_EQ(fresh.current(), nullptr);
  EXPECT_EQ(opens_.load(), 1);
}

TEST_F(EmbedSlot, PrewarmLoadsAndEncodesWarmup) {
  auto scripted = std::make_shared<talvora_test::ScriptedEmbedder>();
  // The test keeps its own pointer to the embedder, so it can read how many encode calls the
  // prewarm made.
  state_.set_opener([&](const fs::path&, const fs::path&) -> talvora_offline_lib::Result<emb::EmbedderHandle> {
    return emb::EmbedderHandle(scripted);
  });
  ASSERT_TRUE(emb::prewarm_embedding(state_, options()));
  EXPECT_EQ(scripted->calls.load(), 1);
  // With an empty slot, the error is the text that the caller passed in.
  auto missing = emb::encode_with_state(emb::EmbedState{}, {"x"}, "embedding session not loaded");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "embedding session not loaded");
}

}  // namespace

namespace {

// prewarm_models "askAnything" loads the embedding model and encodes "warmup" beside the language
// model's prewarm; "chat" leaves the embedding model alone.
TEST(PrewarmModels, AskAnythingWarmsTheEmbedder) {
  namespace llm = talvora_offline_lib::llm;
  namespace startup = talvora_offline_lib::startup;
  talvora_test::TempDir data;
  talvora_test::EnvGuard env("TALVORA_MODELS_DIR", std::nullopt);
  fs::create_directories(data.path() / "models");
  for (const char* f : {"bge-m3-int8.onnx", "bge-m3-tokenizer.json"}) {
    fs::create_symlink(variant_dir("good") / f, data.path() / "models" / f);
  }
  auto scripted = std::make_shared<talvora_test::ScriptedEmbedder>();
  emb::EmbedState embed;
  // Both prewarm calls below share this slot and embedder, so the counts at the end cover the two
  // together.
  embed.set_opener([&](const fs::path&, const fs::path&) -> talvora_offline_lib::Result<emb::EmbedderHandle> {
    return emb::EmbedderHandle(scripted);
  });
  const emb::EmbedLoadOptions load{.app_data_dir = data.path()};
  llm::LlmDispatch dispatch(std::make_shared<llm::NoopProvider>());
  talvora_offline_lib::compute::ComputeGate gate;
  startup::PrewarmSlot slot;

  // "chat" has to run first: once askAnything has filled the slot, an empty slot could no longer
  // show that "chat" left it alone.
  EXPECT_EQ(startup::prewarm_all(dispatch, gate, slot, startup::PrewarmTarget::chat, &embed, &load), "");
  EXPECT_EQ(embed.current(), nullptr);
  EXPECT_EQ(startup::prewarm_all(dispatch, gate, slot, startup::PrewarmTarget::askAnything, &embed, &load), "");
  EXPECT_NE(embed.current(), nullptr);
  // One encode in total, which comes from the askAnything call, since the slot was still empty
  // after "chat".
  EXPECT_EQ(scripted->calls.load(), 1);
}

}  // namespace
