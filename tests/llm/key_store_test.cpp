// The API-key store: one table of behaviour run against the in-memory keyring and against a real
// Secret Service (gnome-keyring on a private session bus, started by run_with_keyring.sh; without
// it those cases skip), the provider-id mapping, and the text when no keyring is there at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "llm/key_store.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/secret_store.hpp"
#include "support/env_guard.hpp"

namespace {

namespace llm = talvora_offline_lib::llm;
namespace platform = talvora_offline_lib::platform;
using talvora_offline_lib::settings::KeyringRef;
using llm::LlmError;

// Set by run_with_keyring.sh once its private keyring is up and unlocked. Without it the real
// Secret Service cases skip, so a test run never writes into the user's own keyring.
constexpr const char* kKeyringEnv = "TALVORA_TEST_PRIVATE_KEYRING";

struct FakeBackend {
  static constexpr const char* kName = "fake";
  static std::shared_ptr<platform::SecretStore> make() { return std::make_shared<platform::FakeSecretStore>(); }
};
struct SecretServiceBackend {
  static constexpr const char* kName = "secret service";
  static std::shared_ptr<platform::SecretStore> make() { return platform::make_secret_service_store(); }
};

template <typename Backend>
class KeyStoreTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (std::is_same_v<Backend, SecretServiceBackend>) {
      if (!std::getenv(kKeyringEnv)) GTEST_SKIP() << "no private keyring (run through run_with_keyring.sh)";
      // The keyring came up in the wrapper, but may still refuse items (no default collection).
      if (auto probe = Backend::make()->store("talvora:llm:probe", "x"); !probe) {
        GTEST_SKIP() << "the private keyring refuses items: " << probe.error();
      }
    }
    store_ = std::make_unique<llm::KeychainStore>(Backend::make());
    // Each case starts from an empty slot, also in a keyring kept from an earlier case.
    ASSERT_TRUE(store_->remove(anthropic_).has_value());
    ASSERT_TRUE(store_->remove(gemini_).has_value());
  }

  std::unique_ptr<llm::KeychainStore> store_;
  const KeyringRef anthropic_{"talvora:llm:anthropic"};
  const KeyringRef gemini_{"talvora:llm:gemini"};
};

using Backends = ::testing::Types<FakeBackend, SecretServiceBackend>;
struct BackendNames {
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, FakeBackend> ? "Fake" : "SecretService";
  }
};
TYPED_TEST_SUITE(KeyStoreTable, Backends, BackendNames);

TYPED_TEST(KeyStoreTable, AMissingItemIsAuthForGetFalseForHasAndFineForRemove) {
  auto& store = *this->store_;
  EXPECT_FALSE(store.has(this->anthropic_));
  EXPECT_EQ(store.get(this->anthropic_).error(), LlmError::auth("no API key set for talvora:llm:anthropic"));
  EXPECT_TRUE(store.remove(this->anthropic_).has_value());
}

TYPED_TEST(KeyStoreTable, KeysComeBackExactlyAsStoredPerAccount) {
  auto& store = *this->store_;
  // Blanks kept, the empty key kept, non-ASCII text kept; an overwrite replaces in place.
  for (const std::string key : {"  sk-with blanks \t", "", "ключ-✓-鍵", "sk-final"}) {
    ASSERT_TRUE(store.set(this->anthropic_, key).has_value()) << key;
    EXPECT_TRUE(store.has(this->anthropic_)) << key;
    EXPECT_EQ(store.get(this->anthropic_).value_or("<error>"), key);
  }
  // Another account is a slot of its own.
  EXPECT_FALSE(store.has(this->gemini_));
  ASSERT_TRUE(store.set(this->gemini_, "g-key").has_value());
  EXPECT_EQ(store.get(this->anthropic_).value_or("<error>"), "sk-final");

  ASSERT_TRUE(store.remove(this->anthropic_).has_value());
  EXPECT_FALSE(store.has(this->anthropic_));
  EXPECT_EQ(store.get(this->anthropic_).error().kind(), LlmError::Kind::Auth);
  EXPECT_EQ(store.get(this->gemini_).value_or("<error>"), "g-key");
}

TEST(KeyStore, AKeyringThatIsNotThereFailsEveryOperationAsBackendWithoutTheKey) {
  auto secrets = std::make_shared<platform::FakeSecretStore>();
  llm::KeychainStore store(secrets);
  ASSERT_TRUE(store.set({"talvora:llm:gemini"}, "sk-secret-value").has_value());
  secrets->set_unavailable(true);

  const std::string cause(platform::FakeSecretStore::kUnavailable);
  const KeyringRef ref{"talvora:llm:gemini"};
  EXPECT_EQ(store.get(ref).error(), LlmError::backend("keychain get(talvora:llm:gemini): " + cause));
  const auto set = store.set(ref, "sk-secret-value");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), LlmError::backend("keychain set(talvora:llm:gemini): " + cause));
  EXPECT_EQ(set.error().display().find("sk-secret-value"), std::string::npos);
  EXPECT_EQ(store.remove(ref).error(), LlmError::backend("keychain delete(talvora:llm:gemini): " + cause));
  EXPECT_FALSE(store.has(ref));
}

TEST(KeyStore, ASecretThatIsNotUtf8IsABackendFailure) {
  auto secrets = std::make_shared<platform::FakeSecretStore>();
  ASSERT_TRUE(secrets->store("talvora:llm:openai", "\xff\xfe").has_value());
  llm::KeychainStore store(secrets);
  EXPECT_EQ(store.get({"talvora:llm:openai"}).error(),
            LlmError::backend("keychain get(talvora:llm:openai): the stored secret is not UTF-8 text"));
  EXPECT_FALSE(store.has({"talvora:llm:openai"}));
}

TEST(KeyStore, ProviderIdsMapToTheirAccountsExactly) {
  for (const std::string id : {"anthropic", "gemini", "openai_compat", "openai"}) {
    EXPECT_EQ(llm::keyring_ref_for_provider(id).value_or(KeyringRef{}).account, "talvora:llm:" + id);
  }
  for (const std::string id : {"Anthropic", "openai_compatible", "", "anthropic "}) {
    EXPECT_EQ(llm::keyring_ref_for_provider(id).error(),
              "unknown provider '" + id + "' (expected one of: anthropic, openai, gemini, openai_compat)");
  }
}

// The real store with no session bus: a sentence that says the keyring is missing, never a file.
TEST(SecretStoreUnavailable, WithoutASessionBusStoringFailsWithASentence) {
  talvora_test::EnvGuard env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvora-test-bus");
  env.unset("DISPLAY");
  auto secrets = platform::make_secret_service_store();
  const auto stored = secrets->store("talvora:llm:anthropic", "sk-never-stored");
  ASSERT_FALSE(stored.has_value());
  EXPECT_NE(stored.error().find("the system keyring (Secret Service) is not available"), std::string::npos)
      << stored.error();
  EXPECT_EQ(stored.error().find("sk-never-stored"), std::string::npos);
  EXPECT_FALSE(secrets->lookup("talvora:llm:anthropic").has_value());
}

}  // namespace
