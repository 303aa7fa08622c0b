#pragma once
// The development server's secret store: API keys live in this process's memory only, never in the
// desktop's keyring or a file, and are gone when the server ends. A browser session against a
// throw-away data folder thus never writes into the developer's own keyring, and works where no
// keyring runs at all.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"

namespace talvora_offline_lib::devserver {

class MemorySecretStore final : public platform::SecretStore {
 public:
  Result<std::optional<std::string>> lookup(std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status store(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(std::string(account), std::string(secret));
    return {};
  }
  Status clear(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
};

}  // namespace talvora_offline_lib::devserver
