// The provider layer's shared pieces: error texts and the command text with its download hint,
// the disabled provider, the dispatch's handle exchange and its idle watcher.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "llm/dispatch.hpp"
#include "llm/fake_provider.hpp"
#include "llm/log_capture.hpp"
#include "llm/provider.hpp"

namespace {

using namespace talvora_offline_lib::llm;
using talvora_offline_lib::util::runtime::CancellationToken;
using talvora_test::FakeProvider;

// Each row pins two texts for one error: display(), which puts a prefix for the kind before the
// detail, and llm_error_message(), which repeats display() except for a load failure whose text
// contains the model's file name.
TEST(LlmErrorMessage, DisplayTextsAndTheDownloadHint) {
  const std::string hint =
      "AI model (Qwen3 4B Instruct (Q4_K_M)) not downloaded. Open Settings \u2192 Help & About and click "
      "\"Re-run welcome tour\" to download it.";
  // Without a connection the tour cannot help: the hint says which file goes where.
  const std::string by_hand = " Without a connection, copy Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf into ";
  struct Case {
    LlmError error;
    std::string display;
    std::string message;
  };
  // The folder in the hint is whatever precedes the file name, without a leading "model file
  // missing: ". So "/m/Qwen_….gguf: no such file" ends in "/m.", and the folder with a space in it
  // stays whole. With no slash before the name there is no folder to show, and "the models folder"
  // stands in for it.
  const Case cases[] = {
      {LlmError::disabled(), "LLM features are disabled in settings", "LLM features are disabled in settings"},
      {LlmError::not_loaded("/m/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf: no such file"),
       "model not loaded: /m/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf: no such file", hint + by_hand + "/m."},
      // The local provider's own text: the folder it looked in.
      {LlmError::not_loaded("model file missing: /data/my models/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"),
       "model not loaded: model file missing: /data/my models/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
       hint + by_hand + "/data/my models."},
      // The file name anywhere in the text, not only as a path's last part.
      {LlmError::not_loaded("xQwen_Qwen3-4B-Instruct-2507-Q4_K_M.ggufx"),
       "model not loaded: xQwen_Qwen3-4B-Instruct-2507-Q4_K_M.ggufx", hint + by_hand + "the models folder."},
      {LlmError::not_loaded("/m/other.gguf"), "model not loaded: /m/other.gguf", "model not loaded: /m/other.gguf"},
      // Only a load failure becomes the hint.
      {LlmError::backend("Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"),
       "backend error: Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "backend error: Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"},
      {LlmError::network("timed out"), "network error: timed out", "network error: timed out"},
      {LlmError::auth("bad key"), "authentication failed: bad key", "authentication failed: bad key"},
      {LlmError::invalid_response("no choices"), "invalid response from provider: no choices",
       "invalid response from provider: no choices"},
      {LlmError::cancelled(), "cancelled", "cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(llm_error_message(c.error), c.message) << c.display;
  }
}

TEST(LlmErrorMessage, LogsTheFailureUnderTheCommandsTarget) {
  // Only the log output matters here, so the returned text is discarded.
  const auto lines = talvora_test::log_lines_of([] { (void)llm_error_message(LlmError::auth("no API key set for x")); });
  const auto failed = talvora_test::lines_with(lines, "LLM command failed");
  // Exactly one line per failure. It has to be an ASSERT, because the checks below index
  // failed[0].
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" WARN talvora_offline_lib::commands: LLM command failed"), std::string::npos) << failed[0];
  // The logged field holds the display text with its kind prefix, not the bare detail passed to
  // auth().
  EXPECT_NE(failed[0].find("error=\"authentication failed: no API key set for x\""), std::string::npos) << failed[0];
}

TEST(NoopProvider, AnswersEveryRequestWithDisabledAndSendsNothing) {
  NoopProvider p;
  EXPECT_EQ(p.id(), "disabled");
  EXPECT_EQ(p.capabilities(), (ProviderCapabilities{0, false, true}));
  EXPECT_EQ(p.context_window(), 0u);
  EXPECT_TRUE(p.prewarm().has_value());
  // A limit of zero is the easiest one to exceed, and the answer is still false because nothing
  // was unloaded.
  EXPECT_FALSE(p.unload_if_idle(std::chrono::seconds(0)));
  const auto never = CancellationToken::never();
  EXPECT_EQ(p.complete({}, {}, never).error(), LlmError::disabled());
  EXPECT_EQ(p.test_connection().error(), LlmError::disabled());

  auto [sender, receiver] = token_stream();
  // The refusal is reported through the return value alone; no error item goes onto the channel,
  // as the recv() below shows.
  EXPECT_EQ(p.stream({}, {}, std::move(sender), never).error(), LlmError::disabled());
  // The provider held the only sender: the channel is closed and empty.
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(LlmDispatch, ATaskKeepsItsProviderAcrossAReplaceAndTheOldOneGoesWithItsLastClone) {
  auto old_provider = std::make_shared<FakeProvider>("local_llama", true);
  std::weak_ptr<FakeProvider> old_alive = old_provider;
  // Moving the pointer in leaves the test with only the weak_ptr, so expired() reflects the owners
  // under test and not a reference held here.
  LlmDispatch dispatch(std::move(old_provider));

  // Stands for a running task that fetched its provider before the settings changed.
  ProviderHandle task_clone = dispatch.current();
  dispatch.replace(std::make_shared<FakeProvider>("anthropic", false));
  EXPECT_EQ(dispatch.current()->id(), "anthropic");
  EXPECT_EQ(task_clone->id(), "local_llama");
  // The dispatch has let go of the old provider by now, so task_clone alone keeps it alive; the
  // reset below must therefore destroy it at once.
  EXPECT_FALSE(old_alive.expired());
  task_clone.reset();
  EXPECT_TRUE(old_alive.expired());
}

TEST(LlmIdleWatcher, ChecksTheProviderCurrentAtEachTickWithTheLimitAndStops) {
  auto first = std::make_shared<FakeProvider>("local_llama", true, "first");
  auto second = std::make_shared<FakeProvider>("local_llama", true, "second");
  auto dispatch = std::make_shared<LlmDispatch>(first);
  CancellationToken stop;
  // The watcher blocks until `stop` is cancelled, so it needs its own thread. It captures locals
  // by reference, which holds only because the thread is joined before they go out of scope.
  std::thread watcher([&] { run_llm_idle_watcher(dispatch, std::chrono::seconds(600), stop, std::chrono::milliseconds(5)); });

  auto wait_for_checks = [](const FakeProvider& p) {
    // Gives up after 2000 sleeps of 1 ms, so a watcher that never ticks fails the comparison below
    // and does not hang the test.
    for (int i = 0; i < 2000 && p.idle_checks() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return p.idle_checks();
  };
  EXPECT_GE(wait_for_checks(*first), 2);
  EXPECT_EQ(first->last_limit(), std::chrono::seconds(600));

  dispatch->replace(second);
  EXPECT_GE(wait_for_checks(*second), 2);
  // Read only after the second provider was checked twice, when the watcher has already moved past
  // the exchange.
  const int first_checks = first->idle_checks();

  stop.cancel();
  // Joining makes the counts final before the last comparison.
  watcher.join();
  // After the exchange the watcher addressed only the new provider (at most one check was in flight).
  EXPECT_LE(first->idle_checks(), first_checks);
}

TEST(LlmIdleWatcher, TheFirstCheckWaitsOnePeriod) {
  auto provider = std::make_shared<FakeProvider>("local_llama", true);
  auto dispatch = std::make_shared<LlmDispatch>(provider);
  CancellationToken stop;
  // With a period of one hour, a count of zero means the loop waits before its first check. The
  // join below also needs cancel() to interrupt that wait, or the test would block for the hour.
  std::thread watcher([&] { run_llm_idle_watcher(dispatch, kLlmIdleLimit, stop, std::chrono::hours(1)); });
  // Gives the thread time to start, so that a check made at once would be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.cancel();
  watcher.join();
  EXPECT_EQ(provider->idle_checks(), 0);
}

}  // namespace
