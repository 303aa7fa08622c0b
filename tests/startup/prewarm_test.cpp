// prewarm_models: the language model loads in the background unless heavy work runs or another
// prewarm is active.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "compute/gate.hpp"
#include "embeddings/model.hpp"
#include "llm/dispatch.hpp"
#include "llm/providers/factories.hpp"
#include "llm/providers/local_llama.hpp"
#include "startup/prewarm.hpp"
#include "support/app_harness.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

using namespace std::chrono_literals;
using namespace talvora_offline_lib::llm;
using namespace talvora_offline_lib::startup;
using talvora_offline_lib::compute::ComputeGate;
using talvora_offline_lib::settings::ChatTemplate;
using talvora_offline_lib::util::runtime::CancellationToken;

// Counts prewarms; the first one can be held inside the call.
class CountingProvider final : public LlmProvider {
 public:
  std::string_view id() const override { return "openai_compatible"; }
  ProviderCapabilities capabilities() const override { return {0, true, false}; }
  LlmResult<std::string> complete(std::vector<LlmMessage>, GenerationOptions, const CancellationToken&) override {
    return "";
  }
  LlmResult<void> stream(std::vector<LlmMessage>, GenerationOptions, TokenSender, const CancellationToken&) override {
    return {};
  }
  LlmResult<ProviderTestReport> test_connection() override { return ProviderTestReport{}; }
  LlmResult<void> prewarm() override {
    on_pool = talvora_offline_lib::util::runtime::on_fixed_pool_thread() ? 1 : 0;
    ++calls;
    entered = true;
    while (hold) std::this_thread::sleep_for(1ms);
    return std::unexpected(LlmError::backend("warm-up failed"));
  }
  std::atomic<int> calls{0};
  std::atomic<int> on_pool{-1};
  std::atomic<bool> entered{false};
  std::atomic<bool> hold{false};
};

TEST(Prewarm, SkipsWhenTheGateIsBusyOrAnotherRunIsActive) {
  auto provider = std::make_shared<CountingProvider>();
  LlmDispatch dispatch(provider);
  ComputeGate gate;
  PrewarmSlot slot;

  {
    auto heavy = gate.try_acquire();
    EXPECT_EQ(prewarm_all(dispatch, gate, slot, PrewarmTarget::chat), "compute-busy");
    EXPECT_EQ(provider->calls.load(), 0);
  }

  provider->hold = true;
  std::string first_outcome = "unset";
  std::thread first([&] { first_outcome = prewarm_all(dispatch, gate, slot, PrewarmTarget::askAnything); });
  while (!provider->entered) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(prewarm_all(dispatch, gate, slot, PrewarmTarget::chat), "in-flight");
  // The gate is only looked at: heavy work can still start while a prewarm runs.
  EXPECT_TRUE(gate.try_acquire().has_value());
  provider->hold = false;
  first.join();
  EXPECT_EQ(first_outcome, "");  // ran; its failure is only logged
  EXPECT_EQ(provider->calls.load(), 1);
  EXPECT_EQ(prewarm_all(dispatch, gate, slot, PrewarmTarget::chat), "");
  EXPECT_EQ(provider->calls.load(), 2);
}

// A run loads models, which may wait long for a models folder that stopped answering: it runs on a
// thread of its own, not on a fixed pool.
TEST(Prewarm, TheCommandsRunIsOffTheFixedPools) {
  auto provider = std::make_shared<CountingProvider>();
  talvora_offline_lib::app::AppState state;
  talvora_offline_lib::app::CommandTable table;
  register_prewarm_commands(table);
  state.embed = std::make_shared<talvora_offline_lib::embeddings::EmbedState>();
  state.llm_dispatch = std::make_shared<LlmDispatch>(provider);
  state.compute_gate = std::make_shared<ComputeGate>();
  state.prewarm = std::make_shared<PrewarmSlot>();
  ASSERT_TRUE(table.call(state, "prewarm_models", R"({"target":"chat"})"));
  ASSERT_TRUE(talvora_test::eventually([&] { return provider->calls.load() == 1; }));
  EXPECT_EQ(provider->on_pool.load(), 0);
  ASSERT_TRUE(talvora_test::eventually([&] { return state.llm_dispatch.use_count() == 1; }));
}

TEST(Prewarm, CommandStartsTheLocalModelLoadAndAnswersAtOnce) {
  auto local = std::dynamic_pointer_cast<LocalLlamaProvider>(
      make_local_llama_provider(talvora_test::tiny_llama_chat_model(), ChatTemplate::qwen3));
  talvora_offline_lib::app::AppState state;
  talvora_offline_lib::app::CommandTable table;
  register_prewarm_commands(table);

  // Without its states the command fails before decoding anything.
  auto missing = table.call(state, "prewarm_models", R"({"target":"chat"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(talvora_test::error_text(missing.error()),
            "state `embed` is not managed for command `prewarm_models`");

  state.embed = std::make_shared<talvora_offline_lib::embeddings::EmbedState>();
  state.llm_dispatch = std::make_shared<LlmDispatch>(local);
  state.compute_gate = std::make_shared<ComputeGate>();
  state.prewarm = std::make_shared<PrewarmSlot>();

  auto bad = table.call(state, "prewarm_models", R"({"target":"everything"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(talvora_test::error_text(bad.error()).find("unknown variant `everything`, expected `askAnything` or `chat`"),
            std::string::npos)
      << talvora_test::error_text(bad.error());

  auto ok = table.call(state, "prewarm_models", R"({"target":"chat"})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!local->slot().lock()->has_value() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(local->slot().lock()->has_value());
  // The background run lets go of its handles when it is done (then this test frees the model).
  while (state.llm_dispatch.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(state.llm_dispatch.use_count(), 1);
}

}  // namespace
