#pragma once
// A language-model provider for tests of the tasks built on the provider interface. It answers
// `complete` from a script (replies, errors, or a responder that looks at the request), can hold a
// request until the caller's cancellation token fires (as a real generation does), can take a
// while per request, and records every request and whether one is generating right now.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "llm/provider.hpp"

namespace talvora_test {

class ScriptedLlm final : public talvora_offline_lib::llm::LlmProvider {
 public:
  using LlmError = talvora_offline_lib::llm::LlmError;
  using LlmMessage = talvora_offline_lib::llm::LlmMessage;
  using GenerationOptions = talvora_offline_lib::llm::GenerationOptions;
  using Token = talvora_offline_lib::util::runtime::CancellationToken;
  template <typename T>
  using LlmResult = talvora_offline_lib::llm::LlmResult<T>;

  struct Call {
    std::vector<LlmMessage> messages;
    GenerationOptions options;
  };
  // Called with the number of the request (from 0) before it is answered.
  using Hook = std::function<void(std::size_t)>;
  using Responder = std::function<LlmResult<std::string>(const Call&)>;

  ScriptedLlm(std::string id = "local_llama", bool offline = true, std::uint32_t context = 16384)
      : id_(std::move(id)), offline_(offline), context_(context) {}

  void reply(std::string text) { push(std::move(text)); }
  void fail(LlmError error) { push(std::unexpected(std::move(error))); }
  // The next request generates until its token is cancelled, then fails with Cancelled.
  void hang() {
    std::lock_guard lock(mutex_);
    script_.push_back(Step{std::nullopt, true});
  }
  void reply_rest(std::string text) {
    std::lock_guard lock(mutex_);
    rest_ = std::move(text);
  }
  void respond(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  void on_call(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Each request takes this long (cancellable) before it is answered.
  void delay(std::chrono::milliseconds d) { delay_ = d; }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  bool generating() const { return generating_.load(); }
  // Waits until `n` requests have started (false after the timeout).
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

  std::string_view id() const override { return id_; }
  talvora_offline_lib::llm::ProviderCapabilities capabilities() const override {
    return {context_, true, offline_};
  }
  std::uint32_t context_window() override { return context_; }

  LlmResult<std::string> complete(std::vector<LlmMessage> messages, GenerationOptions options,
                                  const Token& cancel) override {
    std::size_t n = 0;
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      n = calls_.size();
      calls_.push_back({std::move(messages), std::move(options)});
      hook = hook_;
    }
    cv_.notify_all();
    generating_ = true;
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{generating_};
    if (hook) hook(n);
    if (delay_.count() > 0 && cancel.wait_for(delay_)) return std::unexpected(LlmError::cancelled());
    Step step;
    Call call;
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      call = calls_[n];
      responder = responder_;
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      } else if (!responder) {
        step.answer = rest_;
      }
    }
    if (step.hang) {
      cancel.wait_for(std::chrono::minutes(5));
      return std::unexpected(LlmError::cancelled());
    }
    if (step.answer) return *step.answer;
    return responder(call);
  }
  LlmResult<void> stream(std::vector<LlmMessage>, GenerationOptions, talvora_offline_lib::llm::TokenSender,
                         const Token&) override {
    return std::unexpected(LlmError::backend("not scripted"));
  }
  LlmResult<talvora_offline_lib::llm::ProviderTestReport> test_connection() override {
    return talvora_offline_lib::llm::ProviderTestReport{id_, "scripted", 0};
  }

 private:
  struct Step {
    std::optional<LlmResult<std::string>> answer;
    bool hang = false;
  };
  void push(LlmResult<std::string> answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(Step{std::move(answer), false});
  }

  std::string id_;
  bool offline_;
  std::uint32_t context_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<Step> script_;
  std::string rest_ = "ok";
  Responder responder_;
  Hook hook_;
  std::vector<Call> calls_;
  std::atomic<bool> generating_{false};
  std::chrono::milliseconds delay_{0};
};

}  // namespace talvora_test
