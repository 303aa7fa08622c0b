#pragma once
// A keep-awake that only counts: which activities began, which are held now; a test may also look
// at the world the moment an activity ends.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keep_awake.hpp"

namespace talvora_offline_lib::platform {

class FakeKeepAwake final : public KeepAwake {
 public:
  std::unique_ptr<KeepAwakeActivity> begin(std::string_view reason) override {
    std::lock_guard lock(state_->mutex);
    state_->begun.emplace_back(reason);
    state_->held.emplace_back(reason);
    return std::make_unique<Activity>(state_, std::string(reason));
  }

  // Reasons of every activity begun so far, in order.
  std::vector<std::string> begun() const {
    std::lock_guard lock(state_->mutex);
    return state_->begun;
  }
  // Called with the reason each time an activity ends, after it is no longer held.
  void on_end(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(state_->mutex);
    state_->on_end = std::move(fn);
  }
  // Reasons of the activities held right now.
  std::vector<std::string> held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> begun;
    std::vector<std::string> held;
    std::function<void(const std::string&)> on_end;
  };

  class Activity final : public KeepAwakeActivity {
   public:
    Activity(std::shared_ptr<State> state, std::string reason) : state_(std::move(state)), reason_(std::move(reason)) {}
    ~Activity() override {
      std::function<void(const std::string&)> on_end;
      {
        std::lock_guard lock(state_->mutex);
        auto& held = state_->held;
        for (auto it = held.begin(); it != held.end(); ++it) {
          if (*it == reason_) {
            held.erase(it);
            break;
          }
        }
        on_end = state_->on_end;
      }
      if (on_end) on_end(reason_);
    }

   private:
    std::shared_ptr<State> state_;
    std::string reason_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace talvora_offline_lib::platform
