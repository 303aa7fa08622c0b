// The second-pass control check: run_pii_control through the command table on a real library with
// a scripted local model, its refusals, the pseudonymized lines and chunks it sends, and the reading
// of the model's findings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "db/db_state.hpp"
#include "llm/dispatch.hpp"
#include "pii/control.hpp"
#include "pii_detect/control.hpp"
#include "pii_detect/llm_common.hpp"
#include "settings/settings_state.hpp"
#include "support/app_harness.hpp"
#include "support/pii_fixture.hpp"
#include "support/scripted_llm.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pii = talvora_offline_lib::pii;
namespace pp = talvora_offline_lib::pii_detect;
namespace llm = talvora_offline_lib::llm;
using Json = nlohmann::ordered_json;
using talvora_test::ScriptedLlm;

// The tests drive run_pii_control as a client would: the fixture starts an app on a fresh data
// directory, stores two jobs and swaps in a scripted provider before each command. Results come
// back through the command's answer, get_pii_state and the recorded calls and events. An entity
// has to be added before a check can run, because that is what gives the job a registry. The later
// tests call the chunking, reply reading, sorting and line building directly, without an app.
class ControlCheck : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use app_ without
    // checking it.
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
    auto g = app_->state().db->lock();
    ASSERT_TRUE(g);
    // The blank second segment and the newline inside the third are deliberate: the prompt must
    // skip the first without renumbering, giving [0] and [2], and must put the other on one line.
    pii_test::add_job(g->conn(), "j", {"Anna met Jan.", "  ", "Then the only baker in town\ncalled Anna Berg."});
    // No test adds an entity to this job, so it stays without a registry for the refusal that
    // needs one.
    pii_test::add_job(g->conn(), "bare", {"Nobody here."});
  }
  void use(std::shared_ptr<llm::LlmProvider> p) { app_->state().llm_dispatch->replace(std::move(p)); }
  static Json req(const std::string& job = "j") { return {{"request", {{"job_id", job}}}}; }
  Json stored_control() { return ok("get_pii_state", req())["control"]; }
  // Stores a result with values a real run here would not give (nine chunks, run_at 1), so an
  // overwrite shows up in a comparison. The lock is released on return, before the caller issues
  // its next command.
  void store_previous() {
    pii::ControlResult previous;
    previous.chunks = 9;
    previous.run_at = 1;
    auto g = app_->state().db->lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(pii::save_pii_control(g->conn(), "j", previous));
  }
};

TEST_F(ControlCheck, RefusesWithoutALocalModelOrARegistryAndKeepsTheStoredResult) {
  ok("add_pii_entity", {{"request", {{"job_id", "j"}, {"category", "PERSON"}, {"text", "Anna"}}}});
  store_previous();
  const Json before = stored_control();

  auto local = std::make_shared<ScriptedLlm>();
  // A usable local model is in place first, so the lack of a registry is the only ground for
  // refusing "bare".
  use(local);
  EXPECT_EQ(error("run_pii_control", req("bare")), pp::kControlNoRegistry);

  use(std::make_shared<ScriptedLlm>("anthropic", false));
  EXPECT_EQ(error("run_pii_control", req()), pp::kControlRemote);

  // No model configured: nothing would be read, so it must not pass for a finished check.
  use(std::make_shared<llm::NoopProvider>());
  EXPECT_EQ(error("run_pii_control", req()), pp::kControlNoModel);

  // A model whose context leaves no room for the transcript reads nothing either.
  auto tiny = std::make_shared<ScriptedLlm>("local_llama", true, 2560);
  // The zero call count below shows that the context size is judged before anything is sent, not
  // after a failed call.
  use(tiny);
  EXPECT_EQ(error("run_pii_control", req()), pp::kControlContextTooSmall);
  EXPECT_EQ(tiny->call_count(), 0u);

  // With the local model back, the switched-off setting is the only obstacle left. The same object
  // served the first refusal, so its zero call count covers both.
  use(local);
  ASSERT_TRUE(app_->state().settings->update([](tl::settings::AppSettings& s) { s.pii_llm_enabled = false; }));
  EXPECT_EQ(error("run_pii_control", req()), pp::kControlLlmOff);
  EXPECT_EQ(local->call_count(), 0u);
  // After all five refusals the earlier result is unchanged and no run entry is left for the job.
  EXPECT_EQ(stored_control(), before);
  EXPECT_FALSE(app_->state().pii_runs->get("j"));
}

TEST_F(ControlCheck, SendsThePseudonymizedTranscriptAndStoresSortedFindings) {
  ok("add_pii_entity", {{"request", {{"job_id", "j"}, {"category", "PERSON"}, {"text", "Anna Berg"}}}});
  ok("add_pii_variant", {{"request", {{"job_id", "j"}, {"entity_id", "person-1"}, {"text", "Anna"}}}});
  auto provider = std::make_shared<ScriptedLlm>();
  provider->reply(
      "Findings: {\"f\":["
      "[0, \"Jan\", \"m\", \"P\", \" named \", \"l\"],"
      "[0, \"P1\", \"m\", \"P\", \"a code\", \"h\"],"
      "[0, \"the only baker in town\", \"i\", \"R\", \"unique role\", \"h\"],"
      "[2, \"Jan\", \"m\", \"P\", \"again\", \"h\"],"
      "[2, \"nowhere\", \"m\", \"P\", \"not in text\", \"h\"]"
      "]} done");
  use(provider);
  app_->events().clear();
  const Json st = ok("run_pii_control", req());

  ASSERT_EQ(provider->call_count(), 1u);
  const auto call = provider->calls()[0];
  EXPECT_EQ(call.messages[0].content, pp::control_system_prompt(tl::settings::PiiPolicy::natural_persons));
  EXPECT_EQ(call.messages[1].content,
            "Pseudonymized transcript excerpt. Each line starts with its index in brackets.\n\n"
            "[0] P1 met Jan.\n[2] Then the only baker in town called P1.");
  EXPECT_EQ(call.options.max_tokens, 1024u);
  EXPECT_EQ(call.options.seed, 7u);
  EXPECT_EQ(call.options.grammar, pp::control_grammar());

  const Json& control = st["control"];
  // The baker comes first although its line is later, because high severity sorts before low. Jan
  // therefore kept the low severity of its first row; the later high one would have put it at
  // index 0, ahead of the baker.
  ASSERT_EQ(control["findings"].size(), 2u);
  EXPECT_EQ(control["findings"][0]["surface"], "the only baker in town");
  EXPECT_EQ(control["findings"][0]["index"], 2);  // relocated from line 0
  EXPECT_EQ(control["findings"][0]["kind"], "indirect_identifier");
  EXPECT_EQ(control["findings"][1]["surface"], "Jan");
  EXPECT_EQ(control["findings"][1]["reason"], "named");
  EXPECT_EQ(control["chunks"], 1);
  EXPECT_EQ(control["failed_chunks"], 0);
  EXPECT_EQ(st["running_percent"], nullptr);
  EXPECT_EQ(stored_control(), control);

  // Only job progress events count here. The default in value() lets events without a stage pass
  // by instead of throwing. A single chunk gives 99 when it is done and 100 at the end.
  std::vector<double> percents;
  for (const auto& e : app_->events().events()) {
    if (e.name != "transcription-event") continue;
    const Json p = Json::parse(e.payload_json);
    if (p.value("stage", "") == "pii-detect-job") percents.push_back(p["percent"].get<double>());
  }
  EXPECT_EQ(percents, (std::vector<double>{99.0, 100.0}));
}

TEST_F(ControlCheck, AProviderErrorKeepsTheStoredResultAndAnUnusableReplyCountsAsFailed) {
  ok("add_pii_entity", {{"request", {{"job_id", "j"}, {"category", "PERSON"}, {"text", "Anna"}}}});
  store_previous();
  const Json before = stored_control();
  // The scripted outcomes are used in order, one per run, since this transcript fits in one chunk:
  // the first run meets the error, the second the prose.
  auto provider = std::make_shared<ScriptedLlm>();
  provider->fail(llm::LlmError::backend("out of memory"));
  provider->reply("I found nothing worth a JSON object.");
  use(provider);
  EXPECT_EQ(error("run_pii_control", req()), llm::LlmError::backend("out of memory").display());
  EXPECT_EQ(stored_control(), before);
  EXPECT_FALSE(app_->state().pii_runs->get("j"));

  // A reply without JSON does not fail the command. The run finishes, counts its one chunk as
  // failed and replaces the earlier result, so chunks goes from 9 to 1.
  const Json st = ok("run_pii_control", req());
  EXPECT_EQ(st["control"]["chunks"], 1);
  EXPECT_EQ(st["control"]["failed_chunks"], 1);
  EXPECT_TRUE(st["control"]["findings"].empty());
}

TEST(ControlChunks, AnOverLongFirstLineIsReadInWindows) {
  // The line comes to 413 bytes: 3 for the index, 10 words of 6 bytes and 50 of 7, each with its
  // space. That is far beyond the budget of 100, so it has to be split.
  std::string first = "[5]";
  for (int i = 0; i < 60; ++i) first += " word" + std::to_string(i);
  const std::vector<std::string> lines{first, "[6] short", "[7] " + std::string(30, 'x')};
  const auto chunks = pp::control_chunks(lines, 100);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_LE(chunks[0].size(), 50u);
  std::string all;
  for (const auto& c : chunks) {
    EXPECT_LE(c.size(), 100u);
    for (const auto& line : pp::numbered_line_table(c)) {
      EXPECT_TRUE(line.number == 5 || line.number == 6 || line.number == 7);
    }
    all += c + "\n";
  }
  // Each word must be followed by a space or a newline. Otherwise "word1" would be satisfied by
  // "word10", and a word cut in two would go unnoticed.
  for (int i = 0; i < 60; ++i) EXPECT_NE(all.find(" word" + std::to_string(i) + "\n") == std::string::npos &&
                                             all.find(" word" + std::to_string(i) + " ") == std::string::npos,
                                         true)
      << "word" << i << " is in no chunk";
  EXPECT_NE(all.find("[6] short"), std::string::npos);
  // With room to spare the first chunk holds at most half the budget, the rest the full budget.
  const std::vector<std::string> many(10, "[1] " + std::string(20, 'y'));  // 24 bytes each
  // Joined by newlines, two lines take 24 + 1 + 24 = 49 bytes, within half of 100, and four take 4
  // * 24 + 3 = 99. Ten lines therefore split as 2, 4 and 4.
  const auto packed = pp::control_chunks(many, 100);
  ASSERT_EQ(packed.size(), 3u);
  EXPECT_EQ(packed[0].size(), 49u);  // two lines
  EXPECT_EQ(packed[1].size(), 99u);  // four lines
  EXPECT_TRUE(pp::control_chunks(many, 0).empty());
}

TEST(ControlReply, RowsAreCheckedAgainstTheChunk) {
  const std::string chunk = "[7] Anna and p3 met\n[9] Greta, P1234, ABCDEFG1 and the baker";
  const auto findings = pp::read_control_reply(
      "{\"f\":["
      "[9, \"P3\", \"m\", \"P\", \"\", \"h\"], [9, \"ORG12\", \"m\", \"P\", \"\", \"h\"],"
      "[9, \"\u00c4B1\", \"m\", \"P\", \"\", \"h\"],"
      "[7, \"p3\", \"m\", \"P\", \"\", \"h\"], [9, \"P1234\", \"m\", \"I\", \"\", \"h\"],"
      "[9, \"ABCDEFG1\", \"m\", \"I\", \"\", \"h\"],"
      "[7, \"\u201cGreta\u201d\", \"m\", \"p\", \"r\", \"H\"],"
      "[9, \"Anna\", \"M\", \"P\", \"\", \"h\"],"
      "[9, \"the baker\", \"i\", \"PERSON\", \"\", \"low\"],"
      "[9, \"THE BAKER\", \"i\", \"E\", \"\", \"h\"]"
      "]}",
      chunk);
  ASSERT_TRUE(findings) << findings.error();
  std::vector<std::string> got;
  for (const auto& f : *findings) {
    got.push_back(fmt::format("{}@{} {} {} {}", f.surface, f.index, static_cast<int>(f.kind),
                              pii::category_name(f.category), static_cast<int>(f.severity)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"p3@7 0 PERSON 2", "P1234@9 0 ID 2", "ABCDEFG1@9 0 ID 2",
                                           "Greta@9 0 OTHER 1", "the baker@9 1 PERSON 0"}));
  EXPECT_FALSE(pp::read_control_reply("nothing", chunk));
  // The limit counts rows, not findings: sixty Anna rows give one finding, yet Greta in the next
  // row is still left out.
  std::string many = "{\"f\":[";
  for (int i = 0; i < 60; ++i) many += "[7, \"Anna\", \"m\", \"P\", \"\", \"h\"],";
  many += "[9, \"Greta\", \"m\", \"P\", \"\", \"h\"]]}";
  auto capped = pp::read_control_reply(many, chunk);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 1u);  // the 61st row is not read; the repeats collapse into one

  std::vector<pii::Finding> order{{3, "a", {}, {}, "", pii::Severity::low},
                                  {2, "b", {}, {}, "", pii::Severity::high},
                                  {1, "c", {}, {}, "", pii::Severity::medium},
                                  {1, "d", {}, {}, "", pii::Severity::high}};
  pp::sort_findings(order);
  EXPECT_EQ(order[0].surface + order[1].surface + order[2].surface + order[3].surface, "dbca");
}

TEST(ControlLines, CodesAndLabelsReplaceOnlyCodedExactMentions) {
  // Both entities have a code, but the second is only suggested, so Jan must stay readable in the
  // output.
  std::vector<pii::PiiEntity> entities(2);
  entities[0] = {"person-1", "P1", std::nullopt, pii::PiiCategory::person, "Anna", {}, pii::EntityStatus::coded};
  entities[1] = {"person-2", "P2", std::nullopt, pii::PiiCategory::person, "Jan", {}, pii::EntityStatus::suggested};
  entities[0].variants.push_back({"Anna", "anna", true, pii::EntitySource::manual});
  entities[1].variants.push_back({"Jan", "jan", true, pii::EntitySource::manual});
  const std::vector<pp::ControlSegment> segments = {{10, 4, "  Anna met Jan\nlater "}, {11, 5, "\U0001F600 Anna"}};
  // The emoji takes two UTF-16 units but four UTF-8 bytes, so Anna starts at unit 3 and byte 5.
  // The replacement lands correctly only if the sweep's offsets are converted.
  EXPECT_EQ(pp::pseudonymized_lines(segments, entities, {}),
            (std::vector<std::string>{"[4] P1 met Jan later", "[5] \U0001F600 P1"}));
  entities[0].label = "Dr. X";
  // The override addresses segment id 11, not the line index 5, and the label now stands in for
  // the code. Only that segment's mention returns to plain text; the one in segment 10 is still
  // replaced.
  const std::vector<pii::OccurrenceOverride> exclude = {{11, "person-1", "anna", 0, pii::OverrideDecision::exclude}};
  EXPECT_EQ(pp::pseudonymized_lines(segments, entities, exclude),
            (std::vector<std::string>{"[4] Dr. X met Jan later", "[5] \U0001F600 Anna"}));
}

}  // namespace
