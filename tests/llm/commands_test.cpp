// The provider layer's commands through the real command table of a headless back end (with an
// in-memory keyring): API keys, the language-model settings and the active provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app_state.hpp"
#include "llm/dispatch.hpp"
#include "llm/fake_provider.hpp"
#include "llm/key_store.hpp"
#include "llm/provider_commands.hpp"
#include "settings/settings_state.hpp"
#include "support/app_harness.hpp"
#include "support/test_support.hpp"
#include "support/waiting_provider.hpp"

namespace {

using Json = nlohmann::ordered_json;

class LlmCommands : public talvora_test::CommandHarness {
 protected:
  void SetUp() override { ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false})); }

  static Json provider(std::string_view id) { return {{"request", {{"provider", id}}}}; }
  static Json key(std::string_view id, std::string_view k) { return {{"request", {{"provider", id}, {"key", k}}}}; }
  static Json config(Json c) { return {{"request", {{"config", std::move(c)}}}}; }

  std::string stored_key(std::string_view account) {
    auto got = app_->state().key_store->get({std::string(account)});
    return got ? *got : "<" + got.error().display() + ">";
  }
  std::filesystem::path settings_file() const { return dir_.path() / "settings.json"; }
};

TEST_F(LlmCommands, ApiKeysAreStoredAsGivenProbedAndCleared) {
  EXPECT_EQ(ok("has_llm_api_key", provider("anthropic")), Json(false));
  EXPECT_EQ(ok("set_llm_api_key", key("anthropic", "  sk-ant \n")), Json(nullptr));
  EXPECT_EQ(ok("has_llm_api_key", provider("anthropic")), Json(true));
  EXPECT_EQ(stored_key("talvora:llm:anthropic"), "  sk-ant \n");  // trimming is the caller's

  EXPECT_EQ(ok("set_llm_api_key", key("openai", "")), Json(nullptr));
  EXPECT_EQ(ok("has_llm_api_key", provider("openai")), Json(true));

  EXPECT_EQ(ok("clear_llm_api_key", provider("anthropic")), Json(nullptr));
  EXPECT_EQ(ok("has_llm_api_key", provider("anthropic")), Json(false));
  EXPECT_EQ(ok("clear_llm_api_key", provider("gemini")), Json(nullptr));  // nothing stored: still fine
  // The settings are not touched by key commands.
  EXPECT_FALSE(std::filesystem::exists(settings_file()) &&
               talvora_test::read_file(settings_file()).find("sk-ant") != std::string::npos);
}

TEST_F(LlmCommands, ApiKeyRequestsAreCheckedBeforeTheStore) {
  for (const std::string id : {"Anthropic", "openai_compatible"}) {
    const std::string expected = "unknown provider '" + id + "' (expected one of: anthropic, openai, gemini, openai_compat)";
    EXPECT_EQ(error("has_llm_api_key", provider(id)), expected);
    EXPECT_EQ(error("set_llm_api_key", key(id, "k")), expected);
    EXPECT_EQ(error("clear_llm_api_key", provider(id)), expected);
  }
  EXPECT_THAT(error("set_llm_api_key", provider("anthropic")),
              ::testing::StartsWith("invalid args `request` for command `set_llm_api_key`: missing field `key`"));
  EXPECT_FALSE(app_->state().key_store->has({"talvora:llm:anthropic"}));
}

TEST_F(LlmCommands, SettingsChangeInstallsTheProviderAndSavesTheChoice) {
  EXPECT_EQ(ok("get_llm_settings"), Json::parse(R"({"kind":"bundled_qwen"})"));

  EXPECT_EQ(ok("set_llm_settings", config({{"kind", "disabled"}})), Json::parse(R"({"provider_id":"disabled"})"));
  EXPECT_EQ(ok("get_active_llm_provider_id"), Json("disabled"));
  EXPECT_EQ(ok("get_llm_settings"), Json::parse(R"({"kind":"disabled"})"));
  EXPECT_EQ(error("test_llm_provider"), "LLM features are disabled in settings");

  // Saved with the key first, as the settings screen does; the key never reaches the file.
  ok("set_llm_api_key", key("anthropic", "sk-ant-secret"));
  const Json anthropic = Json::parse(R"({"kind":"anthropic","model":"claude-x","api_key_ref":"talvora:llm:anthropic"})");
  ok("set_llm_settings", config(anthropic));
  EXPECT_EQ(ok("get_llm_settings"), anthropic);
  const std::string file = talvora_test::read_file(settings_file());
  EXPECT_NE(file.find("\"model\": \"claude-x\""), std::string::npos) << file;
  EXPECT_EQ(file.find("sk-ant-secret"), std::string::npos);

  // An openai_compatible choice without a key reference is written back with null.
  ok("set_llm_settings", config({{"kind", "openai_compatible"}, {"base_url", ""}, {"model", ""}}));
  EXPECT_EQ(ok("get_llm_settings"),
            Json::parse(R"({"kind":"openai_compatible","base_url":"","model":"","api_key_ref":null})"));
}

TEST_F(LlmCommands, AChoiceThatCannotBeBuiltChangesNothing) {
  ok("set_llm_settings", config({{"kind", "disabled"}}));
  const std::string before = talvora_test::read_file(settings_file());

  EXPECT_EQ(error("set_llm_settings",
                  config({{"kind", "anthropic"}, {"model", "m"}, {"api_key_ref", "talvora:llm:anthropic"}})),
            "authentication failed: no API key set for talvora:llm:anthropic");
  using ::testing::StartsWith;
  EXPECT_THAT(error("set_llm_settings", config({{"kind", "Anthropic"}})),
            StartsWith("invalid args `request` for command `set_llm_settings`: unknown variant `Anthropic`, expected one of "
            "`disabled`, `bundled_qwen`, `local_gguf`, `openai_compatible`, `anthropic`, `gemini`"));
  EXPECT_THAT(error("set_llm_settings", Json::parse(R"({"request":{}})")),
              StartsWith("invalid args `request` for command `set_llm_settings`: missing field `config`"));

  EXPECT_EQ(talvora_test::read_file(settings_file()), before);
  EXPECT_EQ(ok("get_llm_settings"), Json::parse(R"({"kind":"disabled"})"));
  EXPECT_EQ(ok("get_active_llm_provider_id"), Json("disabled"));
}

}  // namespace

namespace {

// A save that fails leaves the running provider in place (the switch follows a successful save);
// the chosen settings stay in memory, as for every other setter.
TEST_F(LlmCommands, AFailedSaveKeepsTheRunningProvider) {
  ok("set_llm_settings", config({{"kind", "disabled"}}));
  std::filesystem::create_directory(dir_.path() / "settings.json.tmp");  // the save's temporary name is taken

  const std::string error_text = error("set_llm_settings", config({{"kind", "bundled_qwen"}}));
  EXPECT_EQ(error_text.rfind("write ", 0), 0u) << error_text;
  EXPECT_EQ(ok("get_active_llm_provider_id"), Json("disabled"));
  EXPECT_EQ(ok("get_llm_settings"), Json::parse(R"({"kind":"bundled_qwen"})"));
}

}  // namespace

namespace {

// The test answers with the id the dispatch's provider had when the test began and the report's
// model and time, in that key order.
TEST_F(LlmCommands, ProviderTestReportsTheCurrentProvider) {
  app_->state().llm_dispatch->replace(std::make_shared<talvora_test::FakeProvider>("openai_compatible", false));
  EXPECT_EQ(talvora_test::answer_text(call("test_llm_provider")),
            R"({"provider_id":"openai_compatible","model":"fake-model","latency_ms":0})");
  EXPECT_EQ(ok("get_active_llm_provider_id"), Json("openai_compatible"));
}

// A connection test against a server that does not answer ends at the window's cancel, under the
// provider's id; a cancel of another name leaves it waiting.
TEST_F(LlmCommands, AConnectionTestEndsAtItsCancel) {
  auto waiting = std::make_shared<talvora_test::WaitingProvider>(/*offline=*/false);
  app_->state().llm_dispatch->replace(waiting);
  std::string answer;
  std::thread test([&] { answer = error("test_llm_provider"); });
  ASSERT_TRUE(talvora_test::eventually([&] { return waiting->waiting() == 1; }));
  const auto cancel = [&](std::string_view id) {
    return ok("cancel_llm_call", {{"request", {{"kind", "provider_test"}, {"id", id}}}});
  };
  EXPECT_EQ(cancel("local_llama"), Json(nullptr));
  EXPECT_EQ(waiting->waiting(), 1);
  EXPECT_EQ(cancel("openai_compatible"), Json(nullptr));
  test.join();
  EXPECT_EQ(answer, talvora_offline_lib::llm::kProviderTestCancelledText);
  EXPECT_EQ(waiting->cancelled(), 1);
  EXPECT_THAT(error("cancel_llm_call", {{"request", {{"kind", "provider"}, {"id", "x"}}}}),
              ::testing::HasSubstr("expected one of `summary`, `translation`, `enhanced_notes`, `chat`, `provider_test`"));
}

}  // namespace
