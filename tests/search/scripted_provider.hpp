/*
 * Stands in for a real model by answering each complete() call with the same stored reply, success
 * or error, after recording what was asked. A test builds it, hands it to the code under test and
 * then reads requests and last_options.
 */
#pragma once
// A language-model provider for tests: a chosen id and locality, a scripted reply (or error), and
// the requests it received.
#include <mutex>
#include <string>
#include <vector>

#include "llm/provider.hpp"

namespace talvora_test {

namespace llm = talvora_offline_lib::llm;

class ScriptedProvider final : public llm::LlmProvider {
 public:
  ScriptedProvider(std::string id, bool offline, llm::LlmResult<std::string> reply)
      : id_(std::move(id)), offline_(offline), reply_(std::move(reply)) {}

  std::string_view id() const override { return id_; }
  llm::ProviderCapabilities capabilities() const override { return {0, true, offline_}; }
  llm::LlmResult<std::string> complete(std::vector<llm::LlmMessage> messages, llm::GenerationOptions options,
                                       const talvora_offline_lib::util::runtime::CancellationToken&) override {
    // Guards the recording against concurrent calls; the public fields are read without it, so
    // read them once the calls have ended.
    std::lock_guard lock(mutex_);
    requests.push_back(std::move(messages));
    // Overwritten by each call, while requests keeps them all.
    last_options = options;
    return reply_;
  }
  llm::LlmResult<void> stream(std::vector<llm::LlmMessage>, llm::GenerationOptions, llm::TokenSender,
                              const talvora_offline_lib::util::runtime::CancellationToken&) override {
    // Succeeds without sending a token or recording the request.
    return {};
  }
  llm::LlmResult<llm::ProviderTestReport> test_connection() override { return llm::ProviderTestReport{id_, "m", 0}; }

  std::vector<std::vector<llm::LlmMessage>> requests;
  llm::GenerationOptions last_options;

 private:
  std::mutex mutex_;
  std::string id_;
  bool offline_;
  llm::LlmResult<std::string> reply_;
};

}  // namespace talvora_test
