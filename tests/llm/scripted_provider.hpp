#pragma once
// A language-model provider for tests of the tasks built on the provider interface: it answers
// `complete` from a script, in order, and records every request it receives.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "llm/provider.hpp"

namespace llm_test {

namespace llm = talvora_offline_lib::llm;

class ScriptedProvider final : public llm::LlmProvider {
 public:
  struct Call {
    std::vector<llm::LlmMessage> messages;
    llm::GenerationOptions options;
  };
  // Called with the number of the request (from 0) before it is answered.
  using Hook = std::function<void(std::size_t)>;

  ScriptedProvider(std::string id, bool offline, std::uint32_t context) : id_(std::move(id)), offline_(offline), context_(context) {}

  void reply(std::string text) { script_.push_back(std::move(text)); }
  void fail(llm::LlmError error) { script_.push_back(std::unexpected(std::move(error))); }
  // Answers every request past the script.
  void reply_rest(std::string text) { rest_ = std::move(text); }
  void on_call(Hook hook) { hook_ = std::move(hook); }
  // Answers the requests past the script from their content.
  void respond(std::function<llm::LlmResult<std::string>(const Call&)> responder) { responder_ = std::move(responder); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t context_window_calls() const {
    std::lock_guard lock(mutex_);
    return context_calls_;
  }

  std::string_view id() const override { return id_; }
  llm::ProviderCapabilities capabilities() const override { return {context_, true, offline_}; }
  std::uint32_t context_window() override {
    std::lock_guard lock(mutex_);
    ++context_calls_;
    return context_;
  }
  llm::LlmResult<std::string> complete(std::vector<llm::LlmMessage> messages, llm::GenerationOptions options,
                                       const talvora_offline_lib::util::runtime::CancellationToken&) override {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = calls_.size();
      calls_.push_back({std::move(messages), std::move(options)});
    }
    if (hook_) hook_(n);
    std::lock_guard lock(mutex_);
    if (script_.empty()) return responder_ ? responder_(calls_[n]) : rest_;
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  llm::LlmResult<void> stream(std::vector<llm::LlmMessage>, llm::GenerationOptions, llm::TokenSender,
                              const talvora_offline_lib::util::runtime::CancellationToken&) override {
    return std::unexpected(llm::LlmError::backend("not scripted"));
  }
  llm::LlmResult<llm::ProviderTestReport> test_connection() override {
    return llm::ProviderTestReport{std::string(id_), "scripted", 0};
  }

 private:
  std::string id_;
  bool offline_;
  std::uint32_t context_;
  mutable std::mutex mutex_;
  std::deque<llm::LlmResult<std::string>> script_;
  std::string rest_ = "ok";
  std::vector<Call> calls_;
  std::size_t context_calls_ = 0;
  Hook hook_;
  std::function<llm::LlmResult<std::string>(const Call&)> responder_;
};

}  // namespace llm_test
