/*
 * Turns a saved language-model choice into a provider and puts it into use. build_llm_provider
 * picks the factory by the kind of configuration and fetches the API key where one is needed. At
 * start-up a failed build is logged and replaced by the no-op provider, whereas a settings change
 * reports the failure and leaves the running provider in place. A settings change goes through
 * build, save and install in that order, under one lock.
 */
#include "llm/configure.hpp"

#include <fmt/format.h>

#include "llm/dispatch.hpp"
#include "llm/key_store.hpp"
#include "llm/providers/factories.hpp"
#include "models/catalog.hpp"
#include "models/models_folder.hpp"
#include "settings/setters.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/redact_url.hpp"

namespace talvora_offline_lib::llm {
namespace {

constexpr std::string_view kStartupTarget = "talvora_offline_lib";
constexpr std::string_view kCommandsTarget = "talvora_offline_lib::commands";
constexpr std::string_view kDefaultModelFile = "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf";

// The catalog's file name wins, so a changed entry moves the default path with it; the constant
// serves only when the catalog has no such entry.
std::string_view default_model_file() {
  const models::ModelEntry* entry = models::catalog_entry("qwen3-4b-instruct-q4");
  return entry ? entry->filename : kDefaultModelFile;
}

RemoteProviderConfig remote(std::string base_url, std::string model, std::optional<std::string> key) {
  RemoteProviderConfig c;
  c.base_url = std::move(base_url);
  c.model = std::move(model);
  c.api_key = std::move(key);
  return c;
}

}  // namespace

std::filesystem::path default_model_path(const std::filesystem::path& app_data_dir) {
  const std::filesystem::path data = app_data_dir.empty() ? std::filesystem::path(".") : app_data_dir;
  // Only where the file would be: the folder may lie on a mount that stopped answering, and the
  // provider looks at the file itself, with its caller's token, when it is used.
  return models::models_dir_path(data) / std::string(default_model_file());
}

LlmResult<ProviderHandle> build_llm_provider(const settings::LlmConfig& config, KeyStore& keys,
                                             std::filesystem::path model_path) {
  using settings::LlmConfig;
  // The lambda is compiled once per configuration kind, and `if constexpr` keeps only the matching
  // branch, so each branch may use fields that the other kinds lack.
  return std::visit(
      [&](const auto& c) -> LlmResult<ProviderHandle> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LlmConfig::Disabled>) {
          return std::make_shared<NoopProvider>();
        } else if constexpr (std::is_same_v<T, LlmConfig::BundledQwen>) {
          return make_local_llama_provider(std::move(model_path), settings::ChatTemplate::qwen3);
        } else if constexpr (std::is_same_v<T, LlmConfig::LocalGguf>) {
          return make_local_llama_provider(std::filesystem::path(c.path), c.chat_template);
        } else if constexpr (std::is_same_v<T, LlmConfig::OpenAiCompatible>) {
          std::optional<std::string> key;
          // The key is optional for this kind: without a reference the key store is not asked and
          // the provider is built with no key. The two kinds below cannot be built without a
          // successful read.
          if (c.api_key_ref) {
            auto got = keys.get(*c.api_key_ref);
            if (!got) return std::unexpected(got.error());
            key = std::move(*got);
          }
          return make_openai_compatible_provider(remote(c.base_url, c.model, std::move(key)));
        } else if constexpr (std::is_same_v<T, LlmConfig::Anthropic>) {
          auto key = keys.get(c.api_key_ref);
          if (!key) return std::unexpected(key.error());
          return make_anthropic_provider(remote(anthropic_default_base_url(), c.model, std::move(*key)));
        } else {
          // Takes whatever kind has no branch above. A kind added to the variant lands here too
          // unless it gets its own branch.
          auto key = keys.get(c.api_key_ref);
          if (!key) return std::unexpected(key.error());
          return make_gemini_provider(remote(gemini_default_base_url(), c.model, std::move(*key)));
        }
      },
      config.value);
}

ProviderHandle build_startup_provider(const settings::LlmConfig& config, KeyStore& keys,
                                      std::filesystem::path model_path) {
  auto built = build_llm_provider(config, keys, std::move(model_path));
  if (built) return std::move(*built);
  // A user-typed base URL may carry a user name and password or a key in its query.
  TLOG_WARN(kStartupTarget, "LLM provider build failed at startup; falling back to NoopProvider",
            {"config", util::redact_urls_in(settings::debug_text(config))},
            {"error", util::redact_urls_in(built.error().display())});
  return std::make_shared<NoopProvider>();
}

Result<std::string> apply_llm_settings(settings::SettingsState& settings, LlmDispatch& dispatch,
                                       const settings::LlmConfig& config, const ProviderBuilder& build) {
  // Held until the function returns, so a second change starts its build only after this one has
  // installed its provider or failed.
  auto change = dispatch.lock_changes();
  // Built before anything is saved, so a configuration that cannot be built never reaches the
  // settings.
  auto built = build(config);
  if (!built) return err(llm_error_message(built.error()));
  ProviderHandle provider = std::move(*built);
  // Copied now because `provider` is moved into the dispatch below, while the id is still needed
  // for the log and the answer.
  std::string id(provider->id());
  // A failed save returns here, before the replace, and the freshly built provider is dropped.
  TRY(settings::set_llm_config(settings, config));
  dispatch.replace(std::move(provider));
  TLOG_INFO(kCommandsTarget, "llm provider swapped via settings", {"provider", id});
  return id;
}

}  // namespace talvora_offline_lib::llm
