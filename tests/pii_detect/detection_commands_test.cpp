// The detection commands on a real library: a transcript with planted personal data fills the
// registry with the right entities and codes; batches, progress and failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "llm/dispatch.hpp"
#include "models/models_folder.hpp"
#include "pii_detect/driver.hpp"
#include "support/app_harness.hpp"
#include "support/pii_fixture.hpp"
#include "support/scripted_llm.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pp = talvora_offline_lib::pii_detect;
using Json = nlohmann::ordered_json;

// The tests run the detection commands against a small stored transcript and compare the registry,
// the run report and the progress events with what was planted. Speaker names and patterns work on
// the stored data alone, while the entity model and the language model are replaced by passes and
// providers that a test installs before it issues the command. Those passes are set through a free
// function, not through the app, so they are reset around every test. Several tests run detection
// twice, since the second run must build on the stored registry.
class DetectionCommands : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
    // Clears whatever passes are installed, so every test starts from the same state; a test that
    // needs its own installs them afterwards.
    pp::install_driver_passes({});
    auto g = app_->state().db->lock();
    ASSERT_TRUE(g) << g.error();
    // Each kind of data sits in running text, so the match has to end at the right place: the IBAN
    // is followed by "EUR", which must not become part of it.
    pii_test::add_job(g->conn(), "j",
                      {"Good morning, this is the intake call.",
                       "My IBAN is GB82 WEST 1234 5698 7654 32 EUR and my mail is lena.berg@example.org.",
                       "Call me on +31 6 12345678, my BSN is 111222333.",
                       "Card 4111 1111 1111 1111, number 85073012336."});
    pii_test::add_job(g->conn(), "k", {"Nothing personal here."});
    // Only Lena Berg may seed an entity. "Speaker 2" and "You" are placeholder names, and coding
    // them would replace ordinary words in the transcript.
    auto r = g->conn().execute(
        "INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('j', 'SPEAKER_00', 'Lena Berg'), "
        "('j', 'SPEAKER_01', 'Speaker 2'), ('j', 'SPEAKER_ME', 'You')");
    ASSERT_TRUE(r) << r.error();
  }
  // The installed passes may hold references to a test's local variables, so they are removed
  // before the app is torn down.
  void TearDown() override {
    pp::install_driver_passes({});
    CommandHarness::TearDown();
  }
  // take() empties the recorded events, so each call sees only what came after the one before.
  // Events of other stages are lost too, so two stages cannot be read from one run by calling this
  // twice.
  std::vector<Json> progress(std::string_view stage) {
    std::vector<Json> out;
    for (const auto& e : app_->events().take()) {
      if (e.name != "transcription-event") continue;
      Json p = Json::parse(e.payload_json);
      if (p["event"] == "progress" && p["stage"] == stage) out.push_back(p);
    }
    return out;
  }
  // Reduces each entity to "code status source" under its canonical text, for example "P1 coded
  // seed". Ids are left out, and two entities with the same canonical text would show as one.
  static std::map<std::string, std::string> entities(const Json& state) {
    std::map<std::string, std::string> out;
    for (const auto& e : state["entities"]) {
      out[e["canonical"].get<std::string>()] = e["code"].get<std::string>() + " " + e["status"].get<std::string>() +
                                               " " + e["source"].get<std::string>();
    }
    return out;
  }
};

TEST_F(DetectionCommands, PlantedPersonalDataBecomesCodedEntities) {
  // No language model configured: the disabled provider counts as none.
  app_->state().llm_dispatch->replace(std::make_shared<tl::llm::NoopProvider>());
  app_->events().clear();
  const Json answer = ok("run_pii_detection", {{"request", {{"job_id", "j"}}}});
  // Numbers run per prefix in transcript order: the IBAN takes ACC1 and the later card ACC2. The
  // bare eleven-digit number gets a code as well, ID2, but stays suggested.
  EXPECT_EQ(entities(answer["state"]),
            (std::map<std::string, std::string>{{"Lena Berg", "P1 coded seed"},
                                                {"GB82 WEST 1234 5698 7654 32", "ACC1 coded pattern"},
                                                {"lena.berg@example.org", "E1 coded pattern"},
                                                {"+31 6 12345678", "T1 coded pattern"},
                                                {"111222333", "ID1 coded pattern"},
                                                {"4111 1111 1111 1111", "ACC2 coded pattern"},
                                                {"85073012336", "ID2 suggested pattern"}}))
      << answer.dump(2);
  const Json& report = answer["report"];
  EXPECT_EQ(report["seeded_speakers"], 1);
  // Six hits and one seeded speaker account for the seven entities above.
  EXPECT_EQ(report["pattern_hits"], 6);
  EXPECT_EQ(report["ner_used"], false);
  EXPECT_EQ(report["ner_ms"], 0);
  EXPECT_EQ(report["llm_skipped_reason"], "no_provider");
  EXPECT_TRUE(answer["state"]["running_percent"].is_null());
  // The report in the answer is also the one kept in the state, so a client that reloads sees the
  // same figures.
  EXPECT_EQ(answer["state"]["run"], report);
  EXPECT_FALSE(answer["state"]["last_run_at"].is_null());
  // The sweep finds the seeded name's and the patterns' occurrences in the stored segments.
  EXPECT_FALSE(answer["state"]["occurrences"].empty());
  EXPECT_NE(integer("SELECT redaction_scanned_at FROM jobs WHERE id = 'j'"), 0);

  std::vector<double> percents;
  for (const auto& p : progress("pii-detect-job")) percents.push_back(p["percent"].get<double>());
  EXPECT_EQ(percents, (std::vector<double>{2, 82, 100, 100}));  // no 60: no NER model
  EXPECT_EQ(ok("get_pii_state", {{"request", {{"job_id", "j"}}}})["running_percent"], nullptr);

  // Scanned again: nothing new, the codes stay.
  const Json again = ok("run_pii_detection", {{"request", {{"job_id", "j"}}}});
  // A second scan finds the same texts again and must attach them to the existing entities; new
  // codes would break transcripts already pseudonymized.
  EXPECT_EQ(entities(again["state"]), entities(answer["state"]));
  EXPECT_EQ(again["report"]["created"], 0);
}

TEST_F(DetectionCommands, BatchScansEveryJobAndReportsFailuresPerJob) {
  app_->events().clear();
  // A batch without jobs still sends one closing event at 100, with no job to name, so a progress
  // bar does not hang.
  const Json empty = ok("bulk_run_pii_detection", {{"request", {{"job_ids", Json::array()}}}});
  EXPECT_EQ(empty, (Json{{"results", Json::array()}, {"total_created", 0}}));
  auto events = progress("pii-detect");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["percent"], 100.0);
  EXPECT_FALSE(events[0].contains("job_id"));

  const Json batch = ok("bulk_run_pii_detection", {{"request", {{"job_ids", {"j", "missing", "k"}}}}});
  ASSERT_EQ(batch["results"].size(), 3U);
  // Job j has seven entities, but the suggested one is not counted as coded.
  EXPECT_EQ(batch["results"][0]["coded_entities"], 6);
  EXPECT_TRUE(batch["results"][0]["error"].is_null());
  // The unknown job fails when its registry row is written, as no jobs row backs the foreign key.
  // The error goes into that job's result, and the batch carries on with k.
  EXPECT_EQ(batch["results"][1]["error"], "upsert pii_registry: FOREIGN KEY constraint failed");
  EXPECT_EQ(batch["results"][1]["created"], 0);
  EXPECT_EQ(batch["results"][1]["coded_entities"], 0);
  EXPECT_TRUE(batch["results"][2]["error"].is_null());
  // Job j went from no registry to seven entities and the total is still 0, so seeds and pattern
  // hits do not count as created.
  EXPECT_EQ(batch["total_created"], 0);
  events = progress("pii-detect");
  // One event precedes each job, with the share already done, and one closes the batch. The second
  // therefore stands at 1 of 3, or 33.3 percent.
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[0]["job_id"], "j");
  EXPECT_NEAR(events[1]["percent"].get<double>(), 100.0 / 3, 1e-9);
  EXPECT_EQ(events[2]["job_id"], "k");
  EXPECT_EQ(events[3]["percent"], 100.0);
  // The failed job left no registry and no progress entry behind.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM pii_registry WHERE job_id = 'missing'"), 0);
  EXPECT_FALSE(app_->state().pii_runs->get("missing").has_value());

  // A wrongly named field must be reported by the name of the expected one, not taken for an empty
  // batch.
  EXPECT_NE(error("bulk_run_pii_detection", {{"request", {{"ids", Json::array()}}}}).find("missing field `job_ids`"),
            std::string::npos);
}

// The NER model is used when both files are installed; a failed load falls back and is tried again.
TEST_F(DetectionCommands, NerStepRunsWhenItsFilesAreInstalled) {
  // The passes capture these by reference, so later changes reach them without installing them
  // again. No detection may run once the test body has returned.
  int loads = 0;
  bool loaded = false;
  bool fail_load = true;
  pp::DriverPasses passes;
  passes.ner.loaded = [&] { return loaded; };
  // Counts failed attempts as well, and sets loaded only on success, so the counter shows whether
  // the driver tries again.
  passes.ner.load = [&](const std::filesystem::path&, const std::filesystem::path&) -> tl::Status {
    ++loads;
    if (fail_load) return tl::err("bad model file");
    loaded = true;
    return {};
  };
  passes.ner.detect = [](const std::vector<pp::DetectionLine>& lines, const std::vector<tl::settings::CategoryConfig>&)
      -> tl::Result<std::vector<pp::PiiMention>> {
    EXPECT_EQ(lines.size(), 4U);
    // The short form "Lena" comes with the full name "Lena Berg", the canonical text of the seeded
    // speaker, so it should join P1 and not open a new person.
    return std::vector<pp::PiiMention>{{"Lena", "Lena Berg", 0, true, tl::pii::PiiCategory::person}};
  };
  pp::install_driver_passes(passes);

  // No files: no load, no NER.
  Json answer = ok("run_pii_detection", {{"request", {{"job_id", "j"}}}});
  EXPECT_EQ(answer["report"]["ner_used"], false);
  EXPECT_EQ(loads, 0);

  const auto models_dir = tl::models::models_dir(app_->state().data_dir);
  ASSERT_TRUE(models_dir) << models_dir.error();
  const auto models = *models_dir;
  std::filesystem::create_directories(models);
  // The contents do not matter, because the scripted load ignores its paths; only the presence of
  // both files is tested.
  std::ofstream(models / "eu-pii-xlmr-int8.onnx") << "x";
  std::ofstream(models / "eu-pii-tokenizer.json") << "{}";
  answer = ok("run_pii_detection", {{"request", {{"job_id", "j"}}}});
  // A failed load does not fail the command: the run finishes without the model, and the single
  // attempt is counted.
  EXPECT_EQ(answer["report"]["ner_used"], false);
  EXPECT_EQ(loads, 1);

  fail_load = false;
  app_->events().clear();
  answer = ok("run_pii_detection", {{"request", {{"job_id", "j"}}}});
  EXPECT_EQ(answer["report"]["ner_used"], true);
  EXPECT_EQ(answer["report"]["mentions"], 1);
  EXPECT_EQ(loads, 2);
  std::vector<double> percents;
  for (const auto& p : progress("pii-detect-job")) percents.push_back(p["percent"].get<double>());
  // Compared with the run without a model, 60 and 70 are added. The 60 comes before the 2, so the
  // percentages do not rise steadily within a run.
  EXPECT_EQ(percents, (std::vector<double>{60, 2, 70, 82, 100, 100}));
  // The mention joined the seeded speaker: "Lena" is now one of its forms.
  bool found = false;
  for (const auto& e : answer["state"]["entities"]) {
    // The quotes are part of the search text; without them the variant "Lena Berg" would match
    // too.
    if (e["canonical"] == "Lena Berg") found = e["variants"].dump().find("\"Lena\"") != std::string::npos;
  }
  EXPECT_TRUE(found) << answer["state"]["entities"].dump();

  // Once loaded, the model serves later detections even without its files.
  std::filesystem::remove(models / "eu-pii-xlmr-int8.onnx");
  std::filesystem::remove(models / "eu-pii-tokenizer.json");
  answer = ok("run_pii_detection", {{"request", {{"job_id", "j"}}}});
  EXPECT_EQ(answer["report"]["ner_used"], true);
  EXPECT_EQ(loads, 2);
}

// A failed language-model call fails the command and leaves the stored registry as it was.
TEST_F(DetectionCommands, FailedRunSavesNothing) {
  // This successful run supplies the revision and the report that must survive the failure.
  const Json first = ok("run_pii_detection", {{"request", {{"job_id", "j"}}}});
  const auto rev = integer("SELECT rev FROM pii_registry WHERE job_id = 'j'");
  // A provider has to be present for the run to reach the vocabulary pass. The error comes from
  // the pass itself, so no reply is scripted.
  app_->state().llm_dispatch->replace(std::make_shared<talvora_test::ScriptedLlm>());
  pp::DriverPasses passes;
  passes.run.vocabulary_pass = [](const pp::VocabularyRequest&,
                                  const tl::llm::ProviderHandle&) -> tl::Result<pp::VocabularyPassResult> {
    return tl::err("network error: connection refused");
  };
  pp::install_driver_passes(passes);
  EXPECT_EQ(error("run_pii_detection", {{"request", {{"job_id", "j"}}}}), "network error: connection refused");
  // The seeds and patterns were handled in the failed run too, yet the revision and the stored
  // report are those of the first run.
  EXPECT_EQ(integer("SELECT rev FROM pii_registry WHERE job_id = 'j'"), rev);
  EXPECT_FALSE(app_->state().pii_runs->get("j").has_value());
  EXPECT_EQ(ok("get_pii_state", {{"request", {{"job_id", "j"}}}})["run"], first["report"]);
}

// Default settings pick the bundled local model, whose file is not downloaded here: the language
// model stays out of the run with its own reason, and what the patterns found is stored.
TEST_F(DetectionCommands, LocalModelWithoutItsFileLeavesTheRunToPatterns) {
  // The provider is left as the app configured it. The two assertions check the starting point,
  // since an installed model would make the rest meaningless.
  const auto provider = app_->state().llm_dispatch->current();
  ASSERT_EQ(provider->id(), "local_llama");
  ASSERT_FALSE(provider->model_installed(tl::util::runtime::CancellationToken::never()));
  pp::install_driver_passes(pp::real_driver_passes(nullptr, app_->state().shutdown));
  const Json answer = ok("run_pii_detection", {{"request", {{"job_id", "j"}}}});
  // This differs from the "no_provider" of the first test: a provider is configured here, but its
  // model cannot be used.
  EXPECT_EQ(answer["report"]["llm_skipped_reason"], "model_missing");
  EXPECT_EQ(answer["report"]["llm_used"], false);
  const auto found = entities(answer["state"]);
  EXPECT_EQ(found.at("GB82 WEST 1234 5698 7654 32"), "ACC1 coded pattern") << answer.dump(2);
  EXPECT_EQ(found.at("lena.berg@example.org"), "E1 coded pattern") << answer.dump(2);
}

// A decision made in the panel while a run reads the transcript: the run's save meets a newer
// registry, merges its findings into it, and both the decision and the findings are stored.
TEST_F(DetectionCommands, DecisionMadeDuringARunSurvivesWithTheRunsFindings) {
  const Json first = ok("run_pii_detection", {{"request", {{"job_id", "j"}}}});
  // The first run creates the entity; its id is needed to change its status while the second run
  // is under way.
  std::string bsn_id;
  for (const auto& e : first["state"]["entities"]) {
    if (e["canonical"] == "111222333") bsn_id = e["id"].get<std::string>();
  }
  ASSERT_FALSE(bsn_id.empty()) << first.dump(2);

  app_->state().llm_dispatch->replace(std::make_shared<talvora_test::ScriptedLlm>());
  pp::DriverPasses passes;
  // The pass issues commands from inside the run, which stands in for a user working at the same
  // time. This works only as long as the run does not hold the database lock while a pass is busy.
  passes.run.vocabulary_pass = [&](const pp::VocabularyRequest&,
                                   const tl::llm::ProviderHandle&) -> tl::Result<pp::VocabularyPassResult> {
    // Meanwhile the user leaves one code uncoded and codes a place by hand.
    ok("update_pii_entity", {{"request", {{"job_id", "j"}, {"entity_id", bsn_id}, {"status", "excluded"}}}});
    ok("add_pii_entity", {{"request", {{"job_id", "j"}, {"category", "LOCATION"}, {"text", "Utrecht"}}}});
    pp::VocabularyPassResult out;
    // P1 belongs to Lena Berg, so this new person must become P2 even though the registry has
    // changed since the run began.
    out.mentions = {{"Jan Smit", "Jan Smit", 1, false, tl::pii::PiiCategory::person}};
    out.chunks = 1;
    return out;
  };
  pp::install_driver_passes(passes);
  const Json answer = ok("run_pii_detection", {{"request", {{"job_id", "j"}}}});
  const auto found = entities(answer["state"]);
  EXPECT_EQ(found.at("Jan Smit"), "P2 coded llm") << answer.dump(2);
  // The second run meets this number in the transcript again, but must not turn it back to coded;
  // it also keeps its code and its source.
  EXPECT_EQ(found.at("111222333"), "ID1 excluded pattern");
  EXPECT_EQ(found.at("Utrecht"), "LOC1 coded manual");
  EXPECT_EQ(found.at("Lena Berg"), "P1 coded seed");
  EXPECT_EQ(answer["report"]["llm_used"], true);
  // What is stored is what was answered, the run's report included.
  const Json stored = ok("get_pii_state", {{"request", {{"job_id", "j"}}}});
  EXPECT_EQ(entities(stored), found);
  EXPECT_EQ(stored["run"], answer["report"]);
}

}  // namespace
