// The Secret Service through libsecret: items of schema "com.talvora.offline.ApiKey" with the
// attributes service ("com.talvora.offline") and account. Values are stored as text/plain bytes,
// exactly as given. The sync calls run their own main context, so any thread may call them.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "platform/secret_store.hpp"

namespace talvora_offline_lib::platform {
namespace {

const SecretSchema* api_key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "com.talvora.offline.ApiKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A sentence the user can act on. No session bus, no service on it, or no default collection all
// mean the keyring is not there for us; a locked collection is said as such.
std::string describe(const GError* e) {
  const std::string cause = e && e->message ? e->message : "unknown failure";
  if (!e || e->domain == G_IO_ERROR || e->domain == G_DBUS_ERROR) {
    return fmt::format(
        "the system keyring (Secret Service) is not available, so API keys cannot be stored or read; start and "
        "unlock a keyring such as gnome-keyring ({})",
        cause);
  }
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
    return fmt::format("the system keyring is locked; unlock it and try again ({})", cause);
  }
  return cause;
}

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> lookup(std::string_view account) override {
    const std::string acct(account);
    GError* raw = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(api_key_schema(), nullptr, &raw, "service",
                                                      kSecretServiceName.data(), "account", acct.c_str(), nullptr));
    ErrorPtr error(raw);
    if (error) return err(describe(error.get()));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Status store(std::string_view account, std::string_view secret) override {
    const std::string acct(account);
    const std::string label = fmt::format("Talvora Morvane API key ({})", acct);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_binary_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                          value.get(), nullptr, &raw, "service",
                                                          kSecretServiceName.data(), "account", acct.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) return err(describe(error.get()));
    if (!ok) return err("the system keyring refused the item");
    return {};
  }

  Status clear(std::string_view account) override {
    const std::string acct(account);
    GError* raw = nullptr;
    // False without an error: there was no item, which is what was asked for.
    (void)secret_password_clear_sync(api_key_schema(), nullptr, &raw, "service", kSecretServiceName.data(), "account",
                                     acct.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) return err(describe(error.get()));
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace talvora_offline_lib::platform
