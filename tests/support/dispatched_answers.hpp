#pragma once
// Calls made through the command table's own dispatch, as the window makes them, and their answers
// by a label of the test's. The answers are kept by the replies as well: a reply may come after the
// test stopped waiting for it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/command_table.hpp"

namespace talvora_test {

class DispatchedAnswers {
 public:
  void invoke(talvora_offline_lib::app::AppState& state, const std::string& label, std::string_view name,
              const nlohmann::ordered_json& payload) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->asked.emplace(label, std::string(name));
    }
    const bool known = state.commands->invoke(state, name, payload.dump(), "main",
                                              [shared = shared_, label](talvora_offline_lib::app::CommandResult r) {
                                                std::lock_guard lock(shared->mutex);
                                                shared->answers.emplace(label, std::move(r));
                                                shared->cv.notify_all();
                                              });
    ASSERT_TRUE(known) << name;
  }

  // The answer, once there; none when it did not come within `bound` (a generous bound: the point
  // is that it comes at all).
  std::optional<talvora_offline_lib::app::CommandResult> wait(
      const std::string& label, std::chrono::steady_clock::duration bound = std::chrono::seconds(90)) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->cv.wait_for(lock, bound, [&] { return shared_->answers.contains(label); })) return std::nullopt;
    return shared_->answers.at(label);
  }

  // Waits until every call has its answer or `bound` passes; answers whether they all have.
  bool wait_all(std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, bound, [&] { return shared_->answers.size() == shared_->asked.size(); });
  }

  // label -> command of the calls that have no answer yet.
  std::map<std::string, std::string> unanswered() {
    std::lock_guard lock(shared_->mutex);
    std::map<std::string, std::string> out;
    for (const auto& [label, name] : shared_->asked)
      if (!shared_->answers.contains(label)) out.emplace(label, name);
    return out;
  }

  std::map<std::string, talvora_offline_lib::app::CommandResult> answers() {
    std::lock_guard lock(shared_->mutex);
    return shared_->answers;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, std::string> asked;
    std::map<std::string, talvora_offline_lib::app::CommandResult> answers;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace talvora_test
