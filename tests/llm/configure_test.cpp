// From a language-model configuration to a running provider: the default model path, the build
// with its key reads, the debug text of log lines, the start-up fallback and its warning, and the
// settings change that keeps the saved choice and the installed provider together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/configure.hpp"
#include "llm/dispatch.hpp"
#include "llm/fake_provider.hpp"
#include "llm/key_store.hpp"
#include "llm/log_capture.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "settings/settings_state.hpp"
#include "startup/headless.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace {

namespace llm = talvora_offline_lib::llm;
namespace settings = talvora_offline_lib::settings;
namespace platform = talvora_offline_lib::platform;
using settings::KeyringRef;
using settings::LlmConfig;
using talvora_test::TempDir;

LlmConfig anthropic(std::string model) { return {LlmConfig::Anthropic{std::move(model), {"talvora:llm:anthropic"}}}; }

TEST(DefaultModelPath, TheModelsFolderOrItsFallbackWithTheCatalogFileName) {
  TempDir tmp;
  talvora_test::EnvGuard env("TALVORA_MODELS_DIR", (tmp.path() / "mine").string());
  EXPECT_EQ(llm::default_model_path(tmp.path() / "data"),
            tmp.path() / "mine" / "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf");

  env.unset("TALVORA_MODELS_DIR");
  EXPECT_EQ(llm::default_model_path(tmp.path() / "data"),
            tmp.path() / "data" / "models" / "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf");

  // A models folder that cannot be made (a file is in the way): the plain fallback, not an error.
  { std::ofstream(tmp.path() / "file") << "x"; }
  EXPECT_EQ(llm::default_model_path(tmp.path() / "file"),
            tmp.path() / "file" / "models" / "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
}

TEST(BuildLlmProvider, RemoteKindsReadTheirKeyAndFailWithTheStoresError) {
  auto secrets = std::make_shared<platform::FakeSecretStore>();
  llm::KeychainStore keys(secrets);
  const LlmConfig gemini{LlmConfig::Gemini{"g", {"talvora:llm:gemini"}}};
  const LlmConfig openai_with_key{LlmConfig::OpenAiCompatible{"http://127.0.0.1:9/v1", "m", KeyringRef{"talvora:llm:openai_compat"}}};
  const LlmConfig openai_without_key{LlmConfig::OpenAiCompatible{"http://127.0.0.1:9/v1", "m", std::nullopt}};

  EXPECT_EQ(llm::build_llm_provider(anthropic("a"), keys, "/m.gguf").error(),
            llm::LlmError::auth("no API key set for talvora:llm:anthropic"));
  EXPECT_EQ(llm::build_llm_provider(gemini, keys, "/m.gguf").error(),
            llm::LlmError::auth("no API key set for talvora:llm:gemini"));
  EXPECT_EQ(llm::build_llm_provider(openai_with_key, keys, "/m.gguf").error(),
            llm::LlmError::auth("no API key set for talvora:llm:openai_compat"));
  ASSERT_TRUE(keys.set({"talvora:llm:anthropic"}, "sk").has_value());
  EXPECT_TRUE(llm::build_llm_provider(anthropic("a"), keys, "/m.gguf").has_value());

  // With the keyring gone, only the kinds that read a key fail, and as backend errors.
  secrets->set_unavailable(true);
  EXPECT_EQ(llm::build_llm_provider(anthropic("a"), keys, "/m.gguf").error().kind(), llm::LlmError::Kind::Backend);
  EXPECT_TRUE(llm::build_llm_provider(openai_without_key, keys, "/m.gguf").has_value());
  EXPECT_TRUE(llm::build_llm_provider({LlmConfig::BundledQwen{}}, keys, "/absent.gguf").has_value());
  EXPECT_TRUE(llm::build_llm_provider({LlmConfig::LocalGguf{"/absent.gguf", settings::ChatTemplate::gemma}}, keys, "")
                  .has_value());
  auto disabled = llm::build_llm_provider({LlmConfig::Disabled{}}, keys, "/m.gguf");
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ((*disabled)->id(), "disabled");
}

TEST(LlmConfigDebugText, VariantNamesFieldsAndEscapes) {
  const std::pair<LlmConfig, std::string> cases[] = {
      {{LlmConfig::Disabled{}}, "Disabled"},
      {{LlmConfig::BundledQwen{}}, "BundledQwen"},
      {{LlmConfig::LocalGguf{"/m/a \"b\"\\c.gguf", settings::ChatTemplate::mistral}},
       R"(LocalGguf { path: "/m/a \"b\"\\c.gguf", template: Mistral })"},
      {{LlmConfig::OpenAiCompatible{"http://h/v1", "m\n", std::nullopt}},
       R"(OpenAiCompatible { base_url: "http://h/v1", model: "m\n", api_key_ref: None })"},
      {{LlmConfig::OpenAiCompatible{"http://h/v1", "m", KeyringRef{"talvora:llm:openai_compat"}}},
       R"(OpenAiCompatible { base_url: "http://h/v1", model: "m", api_key_ref: Some(KeyringRef("talvora:llm:openai_compat")) })"},
      {anthropic("claude"), R"(Anthropic { model: "claude", api_key_ref: KeyringRef("talvora:llm:anthropic") })"},
      {{LlmConfig::Gemini{"g", {"talvora:llm:gemini"}}}, R"(Gemini { model: "g", api_key_ref: KeyringRef("talvora:llm:gemini") })"},
  };
  for (const auto& [config, text] : cases) EXPECT_EQ(settings::debug_text(config), text);
}

// A configuration that cannot be built at start-up leaves the no-op provider and one warning whose
// configuration has the base URL's credentials removed.
TEST(StartupProvider, AFailedBuildFallsBackAndLogsTheConfigurationRedacted) {
  TempDir data;
  {
    std::ofstream(data.path() / "settings.json") << R"({"llm": {"kind": "openai_compatible",
      "base_url": "https://alice:hunter2@llm.example.test:8443/v1?api_key=sk-in-query#frag",
      "model": "m", "api_key_ref": "talvora:llm:openai_compat"}})";
  }
  std::string active_id;
  const auto lines = talvora_test::log_lines_of([&] {
    auto app = talvora_offline_lib::startup::headless_start({.data_dir = data.path(), .start_background_tasks = false});
    if (!app) std::abort();
    auto id = app->call("get_active_llm_provider_id");
    if (!id || *id != nlohmann::ordered_json("disabled")) std::abort();
    app->shutdown();
  });
  const auto warned = talvora_test::lines_with(lines, "LLM provider build failed at startup; falling back to NoopProvider");
  ASSERT_EQ(warned.size(), 1u);
  const std::string& line = warned[0];
  EXPECT_NE(line.find(" WARN talvora_offline_lib: "), std::string::npos) << line;
  EXPECT_NE(line.find("config=\"OpenAiCompatible { base_url: "), std::string::npos) << line;
  EXPECT_NE(line.find("[redacted]@llm.example.test:8443/v1?[redacted]"), std::string::npos) << line;
  EXPECT_NE(line.find("error=\"authentication failed: no API key set for talvora:llm:openai_compat\""),
            std::string::npos)
      << line;
  for (const char* secret : {"alice", "hunter2", "sk-in-query", "frag"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
}

// Many settings changes at once: each one builds, saves and installs as one step, so whatever the
// interleaving, the provider that ends up installed is the one of the configuration saved last.
TEST(ApplyLlmSettings, ConcurrentChangesKeepTheSavedChoiceAndTheInstalledProviderTogether) {
  TempDir dir;
  settings::SettingsState state(settings::AppSettings{}, dir.path());
  llm::LlmDispatch dispatch(std::make_shared<llm::NoopProvider>());

  std::atomic<int> building{0};
  std::atomic<int> overlapped{0};
  const llm::ProviderBuilder build = [&](const LlmConfig& config) -> llm::LlmResult<llm::ProviderHandle> {
    if (building.fetch_add(1) > 0) overlapped.fetch_add(1);
    thread_local std::minstd_rand rng(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    building.fetch_sub(1);
    return std::make_shared<talvora_test::FakeProvider>("anthropic", false,
                                                         std::get<LlmConfig::Anthropic>(config.value).model);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto id = llm::apply_llm_settings(state, dispatch, anthropic(fmt::format("t{}-{}", t, i)), build);
        EXPECT_EQ(id.value_or("<error>"), "anthropic");
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(overlapped.load(), 0) << "two changes were built at the same time";
  auto installed = std::dynamic_pointer_cast<talvora_test::FakeProvider>(dispatch.current());
  ASSERT_TRUE(installed);
  const LlmConfig in_memory = state.read().llm;
  EXPECT_EQ(in_memory, anthropic(installed->tag()));
  EXPECT_EQ(settings::load_settings_file(dir.path()).settings.llm, in_memory);
}

TEST(ApplyLlmSettings, AFailedBuildChangesNothing) {
  TempDir dir;
  settings::SettingsState state(settings::AppSettings{}, dir.path());
  auto running = std::make_shared<talvora_test::FakeProvider>("local_llama", true);
  llm::LlmDispatch dispatch(running);
  const llm::ProviderBuilder refuse = [](const LlmConfig&) -> llm::LlmResult<llm::ProviderHandle> {
    return std::unexpected(llm::LlmError::auth("no API key set for talvora:llm:anthropic"));
  };
  EXPECT_EQ(llm::apply_llm_settings(state, dispatch, anthropic("a"), refuse).error(),
            "authentication failed: no API key set for talvora:llm:anthropic");
  EXPECT_EQ(dispatch.current(), running);
  EXPECT_EQ(state.read().llm, LlmConfig{});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
}

}  // namespace
