/*
 * Answers both call styles of the provider interface from one script fixed at construction, so a
 * chat turn can run without a model. stream() files its messages through record(), sends the
 * pieces in order, then ends with a done event or returns the failure; complete() files into a
 * separate list and returns a single string. Recording and reading back share one mutex, and the
 * accessors return copies, so a test may look while a turn runs on another thread. title_reply and
 * context lie outside that mutex, so set them before a turn starts.
 */
#pragma once
// A streaming provider for chat tests: sends scripted pieces, then done or a scripted failure, and
// keeps every request it received (streamed and
// one-reply requests apart).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/provider.hpp"

namespace talvora_test {

namespace llm = talvora_offline_lib::llm;

class ChatProvider final : public llm::LlmProvider {
 public:
  explicit ChatProvider(std::vector<std::string> pieces, std::optional<llm::LlmError> failure = std::nullopt,
                        bool offline = true)
      : pieces_(std::move(pieces)), failure_(std::move(failure)), offline_(offline) {}

  // The id follows the offline flag: with offline false, the consent refusal and
  // remote_consent_once in the library chat test name openai_compatible.
  std::string_view id() const override { return offline_ ? "local_llama" : "openai_compatible"; }
  llm::ProviderCapabilities capabilities() const override { return {0, true, offline_}; }
  llm::LlmResult<std::string> complete(std::vector<llm::LlmMessage> messages, llm::GenerationOptions options,
                                       const talvora_offline_lib::util::runtime::CancellationToken&) override {
    {
      std::lock_guard lock(mutex_);
      completions_.push_back(std::move(messages));
      title_options_ = options;
    }
    // title_reply wins over failure_, so a stream can be scripted to fail while the title still
    // succeeds.
    if (title_reply) return *title_reply;
    if (failure_) return std::unexpected(*failure_);
    std::string all;
    for (const auto& p : pieces_) all += p;
    return all;
  }
  llm::LlmResult<void> stream(std::vector<llm::LlmMessage> messages, llm::GenerationOptions options,
                              llm::TokenSender sender,
                              const talvora_offline_lib::util::runtime::CancellationToken&) override {
    record(std::move(messages), options);
    std::uint64_t total = 0;
    for (const auto& p : pieces_) {
      // Counts bytes, not tokens: the single piece "Hi." ends in done(3).
      total += p.size();
      sender.send(llm::ChatStreamEvent::delta(p));
    }
    // Checked after the loop, so the receiver already holds every piece but gets no done event
    // from here.
    if (failure_) return std::unexpected(*failure_);
    sender.send(llm::ChatStreamEvent::done(total));
    return {};
  }
  llm::LlmResult<llm::ProviderTestReport> test_connection() override { return llm::ProviderTestReport{"x", "m", 0}; }
  std::uint32_t context_window() override { return context; }
  // The context the provider reports, in tokens (0: unknown).
  std::uint32_t context = 0;

  std::vector<std::vector<llm::LlmMessage>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::vector<llm::LlmMessage>> completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }
  llm::GenerationOptions completion_options() const {
    std::lock_guard lock(mutex_);
    return title_options_;
  }
  // What complete() answers instead of the pieces (a title, or a failure), when set.
  std::optional<llm::LlmResult<std::string>> title_reply;

  llm::GenerationOptions last_options() const {
    std::lock_guard lock(mutex_);
    return last_options_;
  }

 private:
  void record(std::vector<llm::LlmMessage> messages, const llm::GenerationOptions& options) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(messages));
    last_options_ = options;
  }
  mutable std::mutex mutex_;
  std::vector<std::vector<llm::LlmMessage>> requests_;
  std::vector<std::vector<llm::LlmMessage>> completions_;
  llm::GenerationOptions title_options_;
  llm::GenerationOptions last_options_;
  std::vector<std::string> pieces_;
  std::optional<llm::LlmError> failure_;
  bool offline_;
};

}  // namespace talvora_test
