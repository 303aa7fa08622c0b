#pragma once
// The desktop's store of secrets (the Secret Service on Linux): one item per account name, all
// under the application's service name. Secrets are bytes as given, never trimmed or re-encoded.
// No operation logs a secret or puts one in an error text; there is no fallback to a file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::platform {

inline constexpr std::string_view kSecretServiceName = "com.talvora.offline";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret, or none when the account has no item. The error is the store's own cause,
  // e.g. "the system keyring (Secret Service) is not available: ...".
  virtual Result<std::optional<std::string>> lookup(std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual Status store(std::string_view account, std::string_view secret) = 0;
  // Removes the item; an account without one succeeds.
  virtual Status clear(std::string_view account) = 0;
};

// The session's Secret Service (gnome-keyring, KeePassXC ...) through libsecret. Holds no
// connection of its own: each call reaches the service afresh, so a keyring started or unlocked
// later is found.
std::shared_ptr<SecretStore> make_secret_service_store();

}  // namespace talvora_offline_lib::platform
