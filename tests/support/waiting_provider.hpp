#pragma once
// A provider whose every request waits, as one on a silent server does: until the request's token
// fires (then: cancelled) or a minute has passed (then: a network failure). `waiting()` counts the
// requests inside it, so a test can stop one once it is there, and `cancelled()` those a token ended.
#include <atomic>
#include <chrono>
#include <string>

#include "llm/provider.hpp"

namespace talvora_test {

class WaitingProvider final : public talvora_offline_lib::llm::LlmProvider {
 public:
  using LlmError = talvora_offline_lib::llm::LlmError;
  template <typename T>
  using LlmResult = talvora_offline_lib::llm::LlmResult<T>;
  using Token = talvora_offline_lib::util::runtime::CancellationToken;

  explicit WaitingProvider(bool offline = true) : offline_(offline) {}

  std::string_view id() const override { return offline_ ? "local_llama" : "openai_compatible"; }
  talvora_offline_lib::llm::ProviderCapabilities capabilities() const override { return {0, true, offline_}; }
  LlmResult<std::string> complete(std::vector<talvora_offline_lib::llm::LlmMessage>,
                                  talvora_offline_lib::llm::GenerationOptions, const Token& cancel) override {
    TRY(wait(cancel));
    return std::string("late");
  }
  LlmResult<void> stream(std::vector<talvora_offline_lib::llm::LlmMessage>, talvora_offline_lib::llm::GenerationOptions,
                         talvora_offline_lib::llm::TokenSender, const Token& cancel) override {
    return wait(cancel);
  }
  LlmResult<talvora_offline_lib::llm::ProviderTestReport> test_connection() override {
    return test_connection_until(Token::never());
  }
  LlmResult<talvora_offline_lib::llm::ProviderTestReport> test_connection_until(const Token& cancel) override {
    TRY(wait(cancel));
    return talvora_offline_lib::llm::ProviderTestReport{std::string(id()), "late", 0};
  }

  int waiting() const { return waiting_.load(); }
  // The waits that their token ended.
  int cancelled() const { return cancelled_.load(); }

 private:
  LlmResult<void> wait(const Token& cancel) {
    ++waiting_;
    const bool cancelled = cancel.wait_for(std::chrono::minutes(1));
    --waiting_;
    if (cancelled) {
      ++cancelled_;
      return std::unexpected(LlmError::cancelled());
    }
    return std::unexpected(LlmError::network("the server did not answer"));
  }

  bool offline_;
  std::atomic<int> waiting_{0};
  std::atomic<int> cancelled_{0};
};

}  // namespace talvora_test
