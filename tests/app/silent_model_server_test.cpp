// The language-model commands while the model server takes connections and never says a word:
// each ends with the silent server's text at the first-byte limit (shortened here), or at the
// window's cancel before it; saving the settings does not ask the server at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "llm/provider_commands.hpp"
#include "llm/providers/http_sse.hpp"
#include "support/app_harness.hpp"
#include "support/silent_server.hpp"
#include "support/test_support.hpp"

namespace {

namespace tl = talvora_offline_lib;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

Json llm_request(Json r) { return Json{{"request", std::move(r)}}; }

class SilentModelServer : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false}));
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "source_kind, created_at, updated_at) VALUES ('j', 'j', '/nowhere.wav', 'en', 0, 0, 'whisper-small', "
         "'done', 'audio', 1000, 1000)");
    for (int i = 0; i < 3; ++i) {
      exec("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES ('j', " +
           std::to_string(i) + ", " + std::to_string(i) + ", " + std::to_string(i + 1) +
           ", 'S', 'hello from the meeting')");
    }
    const Json config = {{"kind", "openai_compatible"},
                         {"base_url", "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1"},
                         {"model", "m"},
                         {"api_key_ref", nullptr}};
    EXPECT_EQ(ok("set_llm_settings", llm_request({{"config", config}})), (Json{{"provider_id", "openai_compatible"}}));
    ok("set_remote_consent", llm_request({{"provider_id", "openai_compatible"}, {"granted", true}}));
  }
  void TearDown() override {
    tl::llm::providers::first_byte_limit_override_ms = 0;
    CommandHarness::TearDown();
  }

  talvora_test::SilentServer server_;
};

TEST_F(SilentModelServer, EachCommandEndsWithTheSilentServerTextAtItsLimit) {
  // Saving the settings built the provider without a word to the server.
  EXPECT_EQ(server_.accepted(), 0u);
  tl::llm::providers::first_byte_limit_override_ms = 300;
  struct Row {
    std::string command;
    Json payload;
  };
  const std::vector<Row> rows = {
      {"test_llm_provider", Json::object()},
      {"summarize_job", llm_request({{"job_id", "j"}})},
      // One request per segment: the first silent one ends the whole translation.
      {"translate_job", llm_request({{"job_id", "j"}, {"target_lang", "de"}})},
      {"analyze_transcript", llm_request({{"job_id", "j"}})},
  };
  for (const Row& row : rows) {
    EXPECT_THAT(error(row.command, row.payload), HasSubstr("the language model server did not answer within 0.3 s"))
        << row.command;
  }
}

// A call the window can stop ends at its cancel while the server is still silent.
TEST_F(SilentModelServer, WaitingCallsEndAtTheWindowsCancel) {
  struct Row {
    std::string command;
    Json payload;
    Json cancel;  // the cancel_llm_call request
  };
  const std::vector<Row> rows = {
      {"test_llm_provider", Json::object(), {{"kind", "provider_test"}, {"id", "openai_compatible"}}},
      {"summarize_job", llm_request({{"job_id", "j"}}), {{"kind", "summary"}, {"id", "j"}}},
      {"translate_job", llm_request({{"job_id", "j"}, {"target_lang", "de"}}), {{"kind", "translation"}, {"id", "j"}}},
  };
  for (const Row& row : rows) {
    const std::size_t before = server_.accepted();
    std::string answer;
    std::thread waiting([&] { answer = error(row.command, row.payload); });
    ASSERT_TRUE(talvora_test::eventually([&] { return server_.accepted() > before; })) << row.command;
    EXPECT_EQ(ok("cancel_llm_call", llm_request(row.cancel)), Json(nullptr));
    waiting.join();
    EXPECT_THAT(answer, ::testing::AnyOf(HasSubstr("cancel"), HasSubstr("stopped"))) << row.command;
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("did not answer"))) << row.command;
  }
}

}  // namespace
