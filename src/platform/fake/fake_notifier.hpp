#pragma once
// A notifier that keeps what it was asked to show, and can be told to fail.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifier.hpp"

namespace talvora_offline_lib::platform {

class FakeNotifier final : public Notifier {
 public:
  Status show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    if (fail_) return err("notifications: no notification service");
    shown_.emplace_back(std::string(title), std::string(body));
    return {};
  }
  void set_failing(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  // (title, body) of every notification shown, in order.
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  bool fail_ = false;
  std::vector<std::pair<std::string, std::string>> shown_;
};

}  // namespace talvora_offline_lib::platform
