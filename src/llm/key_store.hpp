#pragma once
// The API keys of the remote language-model providers. They live only in the system keyring (one
// item per account name, e.g. "talvora:llm:anthropic"); the settings hold a KeyringRef naming the
// item, never the key. A key is read once, when a provider is built, and kept by that provider.
//
// Keys never appear in an error text, a log line or a debug form; only account names do.
#include <memory>
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "settings/llm_config.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::platform {
class SecretStore;
}

namespace talvora_offline_lib::llm {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The key. No item: Auth "no API key set for {account}"; another failure (the keyring is missing
  // or locked, the secret is not UTF-8 text): Backend "keychain get({account}): {cause}".
  virtual LlmResult<std::string> get(const settings::KeyringRef& ref) = 0;
  // Stores `key` exactly as given (no trimming, empty allowed). Backend "keychain set({account}): {cause}".
  virtual LlmResult<void> set(const settings::KeyringRef& ref, std::string_view key) = 0;
  // A missing item counts as removed. Backend "keychain delete({account}): {cause}".
  virtual LlmResult<void> remove(const settings::KeyringRef& ref) = 0;
  // Whether get would succeed (an empty key included); false on every failure.
  virtual bool has(const settings::KeyringRef& ref) = 0;
};

// The store over the platform's keyring. Holds no state of its own: every call reaches the item
// afresh. Safe to call from several threads at once.
class KeychainStore final : public KeyStore {
 public:
  explicit KeychainStore(std::shared_ptr<platform::SecretStore> secrets) : secrets_(std::move(secrets)) {}

  LlmResult<std::string> get(const settings::KeyringRef& ref) override;
  LlmResult<void> set(const settings::KeyringRef& ref, std::string_view key) override;
  LlmResult<void> remove(const settings::KeyringRef& ref) override;
  bool has(const settings::KeyringRef& ref) override;

 private:
  std::shared_ptr<platform::SecretStore> secrets_;
};

inline constexpr std::string_view kKeyringAccountPrefix = "talvora:llm:";

// "anthropic", "gemini", "openai_compat" and "openai" (exact, case-sensitive) to "talvora:llm:" and
// the id. Else "unknown provider '{id}' (expected one of: anthropic, openai, gemini, openai_compat)".
Result<settings::KeyringRef> keyring_ref_for_provider(std::string_view provider_id);

}  // namespace talvora_offline_lib::llm
