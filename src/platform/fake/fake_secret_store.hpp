/*
 * Keeps secrets by account in a map guarded by one mutex. Lookup, store and clear first check the
 * unavailable switch and fail with the same text while it is on. The switch leaves the map
 * untouched, so earlier entries can be read again once it is off.
 */
#pragma once
// A secret store in memory, for tests. It can be told that no secret service is available.
#include <map>
#include <mutex>
#include <string>

#include "platform/secret_store.hpp"

namespace talvora_offline_lib::platform {

class FakeSecretStore final : public SecretStore {
 public:
  static constexpr std::string_view kUnavailable =
      "the system keyring (Secret Service) is not available, so API keys cannot be stored or read";

  Result<std::optional<std::string>> lookup(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return err(std::string(kUnavailable));
    auto it = items_.find(account);
    // An unknown account is a success holding an empty optional, which keeps it distinct from the
    // unavailable error.
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status store(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return err(std::string(kUnavailable));
    items_.insert_or_assign(std::string(account), std::string(secret));
    return {};
  }
  Status clear(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return err(std::string(kUnavailable));
    // Clearing an unknown account also succeeds.
    if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
    return {};
  }

  void set_unavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
  }

 private:
  std::mutex mutex_;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> items_;
  bool unavailable_ = false;
};

}  // namespace talvora_offline_lib::platform
