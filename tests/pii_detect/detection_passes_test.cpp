// The detection command with the passes the back end installs at start-up: the NER model from the
// models folder, the vocabulary pass and the ambiguity resolution through the current provider, and
// the providers that may never read a transcript.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "app/app_state.hpp"
#include "llm/dispatch.hpp"
#include "models/models_folder.hpp"
#include "pii_detect/driver.hpp"
#include "pii_detect/ner_onnx.hpp"
#include "settings/settings_state.hpp"
#include "support/app_harness.hpp"
#include "support/pii_fixture.hpp"
#include "support/scripted_llm.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pp = talvora_offline_lib::pii_detect;
using Json = nlohmann::ordered_json;
using talvora_test::ScriptedLlm;

// Detection is driven through the application's own command, not by calling the passes. A test
// that needs another provider swaps it in llm_dispatch, and must do so before detect().
class InstalledPasses : public talvora_test::CommandHarness {
 protected:
  // The application must be up first, because the job and its speakers are written through its own
  // database. The guard g is released when SetUp returns, before a test runs a command.
  void SetUp() override {
    // Start-up installs the real passes; nothing here replaces them.
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
    auto g = app_->state().db->lock();
    ASSERT_TRUE(g) << g.error();
    pii_test::add_job(g->conn(), "j",
                      {"Mara Lind spoke to Mara Holt about the plan.", "Then Mara called back about the budget.",
                       "Ines wrote it all down."});
    // Only SPEAKER_00 can become a seed. Speaker 2 is a placeholder name, so the tests expect
    // seeded_speakers to be 1 and the known speakers to be Ines Wolf alone.
    auto r = g->conn().execute("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES "
                               "('j', 'SPEAKER_00', 'Ines Wolf'), ('j', 'SPEAKER_01', 'Speaker 2')");
    ASSERT_TRUE(r) << r.error();
  }
  Json detect() { return ok("run_pii_detection", {{"request", {{"job_id", "j"}}}}); }
  // canonical -> "code status source [forms]"
  static std::map<std::string, std::string> entities(const Json& state) {
    // The map sorts by canonical name, so comparisons do not depend on entity order; of two
    // entities with the same canonical only the later one would remain. A seeded speaker with one
    // extra form reads as P1 coded seed [Ines Wolf|Ines].
    std::map<std::string, std::string> out;
    for (const auto& e : state["entities"]) {
      std::string forms;
      for (const auto& v : e["variants"]) forms += (forms.empty() ? "" : "|") + v["text"].get<std::string>();
      out[e["canonical"].get<std::string>()] = e["code"].get<std::string>() + " " + e["status"].get<std::string>() +
                                               " " + e["source"].get<std::string>() + " [" + forms + "]";
    }
    return out;
  }
};

TEST_F(InstalledPasses, InstalledNerModelIsLoadedAndItsMentionsAreUsed) {
  const auto models = tl::models::models_dir(app_->state().data_dir);
  ASSERT_TRUE(models) << models.error();
  // The folder has to exist before copy_file can write into it.
  std::filesystem::create_directories(*models);
  const auto generated = talvora_test::test_models_dir() / "pii-ner";
  for (const auto name : {pp::kNerModelFile, pp::kNerTokenizerFile}) {
    std::filesystem::copy_file(generated / name, *models / name);
  }
  // With no language model behind the dispatch, the mentions counted below can only come from the
  // NER model.
  app_->state().llm_dispatch->replace(std::make_shared<tl::llm::NoopProvider>());
  // Loading is lazy: start-up leaves the slot empty and the first detection fills it.
  ASSERT_FALSE(app_->state().pii_ner->model.has_value());

  const Json answer = detect();
  const Json& report = answer["report"];
  EXPECT_EQ(report["ner_used"], true) << report.dump();
  EXPECT_GT(report["ner_ms"].get<std::uint64_t>(), 0U);
  EXPECT_EQ(report["llm_used"], false);
  EXPECT_EQ(report["llm_skipped_reason"], "no_provider");
  EXPECT_EQ(report["seeded_speakers"], 1);
  EXPECT_EQ(answer["state"]["run"], report);
  // The model stays in the application's slot, and the report counts exactly what it finds.
  ASSERT_TRUE(app_->state().pii_ner->model.has_value());
  // These must repeat the texts and positions that SetUp gives job j, because the command's
  // mention count is compared with a direct inference over them.
  const std::vector<pp::DetectionLine> lines = {{"Mara Lind spoke to Mara Holt about the plan.", 0},
                                                {"Then Mara called back about the budget.", 1},
                                                {"Ines wrote it all down.", 2}};
  auto direct = pp::ner_inference(*app_->state().pii_ner, lines, tl::settings::default_pii_profile().categories);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(report["mentions"], direct->size());

  // Later detections use the loaded model even when its files are gone.
  std::filesystem::remove(*models / pp::kNerModelFile);
  EXPECT_EQ(detect()["report"]["ner_used"], true);
}

TEST_F(InstalledPasses, VocabularyMentionsBecomeEntitiesAndTheResolutionSettlesABareName) {
  auto provider = std::make_shared<ScriptedLlm>();
  // Answers are chosen by how the system prompt begins, not by call order, and an unknown prompt
  // fails the test.
  provider->respond([](const ScriptedLlm::Call& call) -> ScriptedLlm::LlmResult<std::string> {
    const std::string& system = call.messages.at(0).content;
    if (system.starts_with("You are a privacy analyst")) {
      // A row holds line index, surface, canonical, category letter and whether the person speaks.
      // An empty canonical falls back to the surface; the row for Ines names Ines Wolf, which ties
      // her to the seeded speaker.
      return R"({"m": [[0, "Mara Lind", "", "P", 1], [0, "Mara Holt", "", "P", 0], [1, "Mara", "", "P", 0],
                       [2, "Ines", "Ines Wolf", "P", 1]]})";
    }
    if (system.starts_with("You resolve ambiguous names")) return R"({"d": [["Mara", "Mara Lind", 0, "P"]]})";
    ADD_FAILURE() << "unexpected request: " << system;
    return std::string("{}");
  });
  app_->state().llm_dispatch->replace(provider);

  const Json answer = detect();
  EXPECT_EQ(entities(answer["state"]),
            (std::map<std::string, std::string>{{"Ines Wolf", "P1 coded seed [Ines Wolf|Ines]"},
                                                {"Mara Lind", "P2 coded llm [Mara Lind|Mara]"},
                                                {"Mara Holt", "P3 coded llm [Mara Holt]"}}))
      << answer["state"]["entities"].dump(2);
  const Json& report = answer["report"];
  // No model files are installed in this test, so the mentions come from the vocabulary pass
  // instead.
  EXPECT_EQ(report["ner_used"], false);
  EXPECT_EQ(report["llm_used"], true);
  EXPECT_TRUE(report["llm_skipped_reason"].is_null());
  EXPECT_EQ(report["chunks"], 1);
  EXPECT_EQ(report["mentions"], 4);
  EXPECT_EQ(report["ambiguous"], 1);
  // Only Mara is left over. Ines is a single word too, but it has already joined Ines Wolf.
  EXPECT_EQ(report["residue_items"], 1);
  EXPECT_EQ(report["merged"], 2);  // "Ines" joined the seeded speaker, "Mara" joined Mara Lind

  // One chunk gives one vocabulary request, and the single residue item one resolution request
  // after it. The assertion also guards the two index accesses below.
  ASSERT_EQ(provider->call_count(), 2U);
  const auto calls = provider->calls();
  EXPECT_TRUE(calls[0].messages.at(1).content.starts_with("Known speakers: Ines Wolf\n\n"));
  EXPECT_NE(calls[1].messages.at(1).content.find("- \"Mara\" (PERSON)"), std::string::npos)
      << calls[1].messages.at(1).content;
}

// A provider the gate refuses is never asked, neither for the vocabulary nor for the resolution; a
// model whose context leaves no room for any transcript is not asked either, and the report says why.
TEST_F(InstalledPasses, RefusedProvidersAreNeverCalled) {
  struct Case {
    std::string id;
    bool offline;
    bool llm_enabled;
    std::string reason;
    std::uint32_t context = 16384;
  };
  // Each case fails one condition: the provider is remote, its id is disabled (no provider, even
  // with offline true), the setting is off, or the context is 1024 instead of the default 16384.
  const Case cases[] = {{"openai", false, true, "remote_provider:openai"},
                        {"disabled", true, true, "no_provider"},
                        {"local_llama", true, false, "disabled"},
                        {"local_llama", true, true, "context_too_small", 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The setting carries over from one case to the next, so it is written in every round.
    ASSERT_TRUE(app_->state().settings->update(
        [&](tl::settings::AppSettings& s) { s.pii_llm_enabled = c.llm_enabled; }));
    auto provider = std::make_shared<ScriptedLlm>(c.id, c.offline, c.context);
    provider->respond([](const ScriptedLlm::Call&) -> ScriptedLlm::LlmResult<std::string> {
      ADD_FAILURE() << "the transcript went to a provider that may not read it";
      return std::string("{}");
    });
    app_->state().llm_dispatch->replace(provider);
    const Json report = detect()["report"];
    EXPECT_EQ(report["llm_skipped_reason"], c.reason);
    EXPECT_EQ(report["llm_used"], false);
    // Zero time here and zero calls below show that the resolution was skipped along with the
    // vocabulary pass.
    EXPECT_EQ(report["residue_ms"], 0);
    EXPECT_EQ(provider->call_count(), 0U);
  }
}

}  // namespace
