/*
 * Stands in for a language-model provider without loading a model or using the network: requests
 * succeed at once, whatever messages, options or cancellation token they carry. Only the idle
 * check leaves a trace, in atomics, so one thread may run the checks while another reads them.
 */
#pragma once
// A provider for tests: a given id and locality, a tag to tell instances apart, and a count of the
// idle checks it received.
#include <atomic>
#include <string>

#include "llm/provider.hpp"

namespace talvora_test {

class FakeProvider final : public talvora_offline_lib::llm::LlmProvider {
 public:
  using LlmError = talvora_offline_lib::llm::LlmError;
  template <typename T>
  using LlmResult = talvora_offline_lib::llm::LlmResult<T>;

  FakeProvider(std::string id, bool offline, std::string tag = {})
      : id_(std::move(id)), offline_(offline), tag_(std::move(tag)) {}

  // The view points into this object, so it must not outlive the provider.
  std::string_view id() const override { return id_; }
  talvora_offline_lib::llm::ProviderCapabilities capabilities() const override {
    return {0, true, offline_};
  }
  LlmResult<std::string> complete(std::vector<talvora_offline_lib::llm::LlmMessage>,
                                  talvora_offline_lib::llm::GenerationOptions,
                                  const talvora_offline_lib::util::runtime::CancellationToken&) override {
    return "ok";
  }
  LlmResult<void> stream(std::vector<talvora_offline_lib::llm::LlmMessage>,
                         talvora_offline_lib::llm::GenerationOptions,
                         talvora_offline_lib::llm::TokenSender,
                         const talvora_offline_lib::util::runtime::CancellationToken&) override {
    // Succeeds without sending a single token.
    return {};
  }
  LlmResult<talvora_offline_lib::llm::ProviderTestReport> test_connection() override {
    return talvora_offline_lib::llm::ProviderTestReport{id_, "fake-model", 0};
  }
  bool unload_if_idle(std::chrono::steady_clock::duration limit) override {
    // The limit is stored before the count goes up, so a thread that sees the new count also sees
    // a limit at least that recent.
    last_limit_ = limit;
    ++idle_checks_;
    // Reports that nothing was unloaded, however long the limit.
    return false;
  }

  const std::string& tag() const { return tag_; }
  int idle_checks() const { return idle_checks_.load(); }
  std::chrono::steady_clock::duration last_limit() const { return last_limit_.load(); }

 private:
  std::string id_;
  bool offline_;
  std::string tag_;
  std::atomic<int> idle_checks_{0};
  std::atomic<std::chrono::steady_clock::duration> last_limit_{};
};

}  // namespace talvora_test
