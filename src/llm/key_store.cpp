/*
 * Keeps provider API keys in the platform's secret store and maps its failures onto the provider
 * error types. Callers turn a provider id into an account reference with keyring_ref_for_provider,
 * then pass that reference to the store's methods. No key is cached between calls.
 */
#include "llm/key_store.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/secret_store.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::llm {

LlmResult<std::string> KeychainStore::get(const settings::KeyringRef& ref) {
  auto found = secrets_->lookup(ref.account);
  if (!found) return std::unexpected(LlmError::backend(fmt::format("keychain get({}): {}", ref.account, found.error())));
  // A lookup that works but finds nothing becomes an auth error, which lets callers tell an unset
  // key from a failing keyring.
  if (!*found) return std::unexpected(LlmError::auth(fmt::format("no API key set for {}", ref.account)));
  if (!util::is_valid_utf8(**found)) {
    return std::unexpected(
        LlmError::backend(fmt::format("keychain get({}): the stored secret is not UTF-8 text", ref.account)));
  }
  return std::move(**found);
}

LlmResult<void> KeychainStore::set(const settings::KeyringRef& ref, std::string_view key) {
  if (auto st = secrets_->store(ref.account, key); !st) {
    return std::unexpected(LlmError::backend(fmt::format("keychain set({}): {}", ref.account, st.error())));
  }
  return {};
}

LlmResult<void> KeychainStore::remove(const settings::KeyringRef& ref) {
  if (auto st = secrets_->clear(ref.account); !st) {
    return std::unexpected(LlmError::backend(fmt::format("keychain delete({}): {}", ref.account, st.error())));
  }
  return {};
}

// Performs a complete get, so the secret is fetched and checked as UTF-8, then discarded.
bool KeychainStore::has(const settings::KeyringRef& ref) { return get(ref).has_value(); }

Result<settings::KeyringRef> keyring_ref_for_provider(std::string_view provider_id) {
  // The error text below spells out these ids separately, so a new provider has to be added in
  // both places.
  static constexpr std::array<std::string_view, 4> kIds{"anthropic", "gemini", "openai_compat", "openai"};
  for (std::string_view id : kIds) {
    // Whole ids are compared, so "openai_compat" cannot be taken for "openai" whatever the array
    // order.
    if (id == provider_id) return settings::KeyringRef{fmt::format("{}{}", kKeyringAccountPrefix, id)};
  }
  return err(fmt::format("unknown provider '{}' (expected one of: anthropic, openai, gemini, openai_compat)",
                         provider_id));
}

}  // namespace talvora_offline_lib::llm
