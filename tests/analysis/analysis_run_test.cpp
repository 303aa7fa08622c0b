// `analyze_transcript`, `get_pending_analysis` and `cancel_analysis` through the command table with a
// scripted provider: what a run stores and answers, and that every way a run ends (cancel at each
// stage, provider error, failed write, a newer run) leaves the row, the permits and the next run clean.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <future>
#include <thread>

#include "analysis/analysis_library.hpp"
#include "analysis/analysis_run.hpp"
#include "app/app_state.hpp"
#include "compute/gate.hpp"
#include "support/test_support.hpp"

namespace analysis_test {
namespace {

using Json = nlohmann::ordered_json;
namespace llm = talvora_offline_lib::llm;

// The markers %A% and %B% stand where segment ids belong, since those are known only once the rows
// have been inserted.
constexpr const char* kReply = R"({"corrections":[{"original":"katte","correction":"cat","example_segment_id":%A%,
  "example_excerpt":"the katte","confidence":0.8}],"speaker_labels":[{"speaker_key":"SPEAKER_01",
  "proposed_name":"Mira","evidence_segment_id":%B%,"confidence":0.9}]})";

// Gives each test one job with two speakers and a segment for each, matching what the scripted
// reply proposes: a correction in the first segment and a name in the second.
class AnalysisRun : public AnalysisLibrary {
 protected:
  void SetUp() override {
    AnalysisLibrary::SetUp();
    add_job("j1");
    add_speaker("j1", "SPEAKER_00", "Speaker 1");
    add_speaker("j1", "SPEAKER_01", "Speaker 2");
    // The ids are kept because a proposal citing a segment the job does not have would be filtered
    // out, leaving the results empty.
    a_ = add_segment("j1", 0, "SPEAKER_00", "I saw the katte.");
    b_ = add_segment("j1", 1, "SPEAKER_01", "Hi, I'm Mira.");
  }
  // Puts the real ids in place of the markers. Each marker is three characters long and must occur
  // in the template; if one were missing, replace would throw because find gave no position.
  std::string reply() const {
    std::string r = kReply;
    r.replace(r.find("%A%"), 3, std::to_string(a_));
    r.replace(r.find("%B%"), 3, std::to_string(b_));
    return r;
  }
  // Fields in the extra object are merged over the basic request, so they can add to it or
  // override the job id.
  talvora_offline_lib::app::CommandResult analyze(const Json& extra = Json::object()) {
    Json request = {{"job_id", "j1"}};
    request.update(extra);
    return call("analyze_transcript", Json{{"request", request}});
  }
  // Runs the command on its own thread so that the test can act while it is under way. The
  // future's destructor waits for that thread, so a test must make sure the run can end before it
  // returns early.
  std::future<talvora_offline_lib::app::CommandResult> analyze_async() {
    return std::async(std::launch::async, [this] { return analyze(); });
  }
  std::string status() { return text("SELECT status FROM llm_analysis WHERE job_id = 'j1'"); }

  std::int64_t a_ = 0;
  std::int64_t b_ = 0;
};

TEST_F(AnalysisRun, StoresTheOutcomeAndReadsItBack) {
  auto provider = install();
  provider->reply(reply());
  auto r = analyze();
  ASSERT_TRUE(r) << talvora_test::error_text(r.error());
  std::vector<std::string> keys;
  // The keys are compared in the order they arrive: ordered_json keeps insertion order, so this
  // fixes the order of the answer's fields as well as their names.
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"corrections", "speaker_labels", "text_snapshot_hash", "speakers_snapshot"}));
  EXPECT_EQ((*r)["corrections"][0]["correction"], "cat");
  EXPECT_EQ((*r)["speaker_labels"][0]["proposed_name"], "Mira");
  EXPECT_EQ((*r)["text_snapshot_hash"].get<std::string>().size(), 64u);

  EXPECT_EQ(status(), "completed");
  // The column holds the raw digest and the answer holds lower-case hex. SQLite's hex() writes
  // capitals, hence the lower(). 32 bytes make the 64 characters checked above.
  EXPECT_EQ(text("SELECT lower(hex(last_snapshot_hash)) FROM llm_analysis"), (*r)["text_snapshot_hash"]);
  const auto last_run = std::stoll(text("SELECT last_run_at FROM llm_analysis"));
  // A time stored in milliseconds would be about a thousand times too large and miss this bound by
  // far.
  EXPECT_LT(std::abs(last_run - std::time(nullptr)), 60) << "whole seconds";
  // Compared as text because this is the stored form that later reads depend on: the speaker
  // snapshot and the suggestions share one column. The reply gave neither an edit version nor an
  // excerpt; the version is the new segment's 0 and the excerpt is stored empty.
  EXPECT_EQ(text("SELECT pending_speakers_json FROM llm_analysis"),
            fmt::format(R"({{"snapshot":[{{"speaker_key":"SPEAKER_00","display_name":"Speaker 1"}},)"
                        R"({{"speaker_key":"SPEAKER_01","display_name":"Speaker 2"}}],"suggestions":[)"
                        R"({{"speaker_key":"SPEAKER_01","proposed_name":"Mira","evidence_segment_id":{},)"
                        R"("segment_edit_version":0,"evidence_excerpt":"","confidence":0.9}}]}})",
                        b_));

  // Reading back must give the same values as the run's own answer, so a client can show either
  // one.
  Json pending = ok("get_pending_analysis", Json{{"jobId", "j1"}});
  EXPECT_EQ(pending["status"], "completed");
  EXPECT_EQ(pending["last_snapshot_hash_hex"], (*r)["text_snapshot_hash"]);
  EXPECT_EQ(pending["corrections"], (*r)["corrections"]);
  EXPECT_EQ(pending["speaker_labels"], (*r)["speaker_labels"]);
  EXPECT_EQ(pending["speakers_snapshot"], (*r)["speakers_snapshot"]);
  EXPECT_EQ(pending["dismissed_originals"], Json::array());
  // A job without an analysis row answers null, not an error.
  EXPECT_EQ(ok("get_pending_analysis", Json{{"jobId", "nope"}}), Json(nullptr));
  EXPECT_TRUE(permit_free());
}

TEST_F(AnalysisRun, PendingAnalysisReadsStoredFormsLeniently) {
  // Each column holds something odd: a status with a capital letter, vocabulary that is not JSON,
  // speakers as a bare array with one incomplete element, and a number among the dismissed terms.
  // The readable parts are kept and the rest falls back to idle, null or an empty list.
  exec("INSERT INTO llm_analysis (job_id, status, pending_vocab_json, pending_speakers_json, dismissed_terms_json) "
       "VALUES ('j1', 'Completed', 'not json', "
       "'[{\"speaker_key\":\"SPEAKER_00\",\"proposed_name\":\"Ann\",\"evidence_segment_id\":1,"
       "\"segment_edit_version\":0,\"confidence\":0.5},{\"speaker_key\":\"x\"}]', '[\"teh\",3]')");
  Json pending = ok("get_pending_analysis", Json{{"jobId", "j1"}});
  EXPECT_EQ(pending["status"], "idle");
  EXPECT_EQ(pending["last_run_at"], Json(nullptr));
  EXPECT_EQ(pending["last_snapshot_hash_hex"], Json(nullptr));
  EXPECT_EQ(pending["corrections"], Json::array());
  ASSERT_EQ(pending["speaker_labels"].size(), 1u) << "the older bare form; the unreadable element is skipped";
  EXPECT_EQ(pending["speaker_labels"][0]["proposed_name"], "Ann");
  EXPECT_EQ(pending["speakers_snapshot"], Json::array());
  EXPECT_EQ(pending["dismissed_originals"], Json::array({"teh"}));

  // The leniency ends at the hash: text where a blob belongs makes the whole read fail.
  exec("UPDATE llm_analysis SET last_snapshot_hash = 'text'");
  EXPECT_TRUE(error("get_pending_analysis", Json{{"jobId", "j1"}}).starts_with("get llm_analysis: "));
}

TEST_F(AnalysisRun, RefusalsLeaveTheRowIdle) {
  // An unknown job fails at the step that marks the row running, and no row is left behind.
  EXPECT_TRUE(error("analyze_transcript", Json{{"request", {{"job_id", "nope"}}}})
                  .starts_with("set llm_analysis running: "));
  EXPECT_EQ(text("SELECT COUNT(*) FROM llm_analysis"), "0");

  add_job("empty");
  // This job exists, so its row is created before the lack of segments is noticed. The row
  // therefore stays, but it must be back at idle with empty lists.
  EXPECT_EQ(error("analyze_transcript", Json{{"request", {{"job_id", "empty"}}}}),
            "nothing to analyze: this job has no transcript segments");
  EXPECT_EQ(text("SELECT status || pending_vocab_json || pending_speakers_json FROM llm_analysis WHERE job_id = 'empty'"),
            "idle[][]");

  auto remote = install("anthropic", /*offline=*/false, 0);
  EXPECT_EQ(error("analyze_transcript", Json{{"request", {{"job_id", "j1"}}}}),
            "sending transcripts to anthropic needs your consent: allow it in the analysis settings");
  EXPECT_EQ(remote->call_count(), 0u);
  EXPECT_EQ(status(), "<no row>") << "a refusal for want of consent stores nothing";

  // Installing an offline provider makes it the current one, and the same job now gets past the
  // consent check without any consent having been given.
  auto local = install();
  local->fail(llm::LlmError::backend("boom"));
  EXPECT_EQ(analyze().error(), "backend error: boom");
  EXPECT_EQ(status(), "idle");
  EXPECT_TRUE(permit_free());

  // The next run uses the same provider and row, so a permit or running state left over from the
  // failure would show here.
  local->reply(reply());
  ASSERT_TRUE(analyze()) << "a run after a failure works";
  EXPECT_EQ(status(), "completed");
}

TEST_F(AnalysisRun, AFailedWriteReturnsTheRowToIdle) {
  // The trigger fires only for updates that name pending_vocab_json. Storing results is refused,
  // while an update of the status alone still works, and that is how the row can return to idle.
  exec("CREATE TRIGGER refuse_results BEFORE UPDATE OF pending_vocab_json ON llm_analysis "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // Starting from completed means that the idle status at the end must come from this run's own
  // handling of the failure.
  exec("INSERT INTO llm_analysis (job_id, status) VALUES ('j1', 'completed')");
  install()->reply(reply());
  EXPECT_EQ(analyze().error(), "write llm_analysis completed: disk says no");
  EXPECT_EQ(status(), "idle");
  EXPECT_TRUE(permit_free());
}

TEST_F(AnalysisRun, CancelDuringGenerationStopsItAndFreesThePermits) {
  // The time 5 and the odd vocabulary entry are easy to recognise, so the check further down can
  // tell whether the cancelled run overwrote earlier results.
  exec("INSERT INTO llm_analysis (job_id, status, last_run_at, pending_vocab_json) VALUES ('j1', 'completed', 5, "
       "'[{\"x\":1}]')");
  auto provider = install();
  provider->hang();
  auto run = analyze_async();
  // Waits until the provider has been called, so that the cancel arrives during generation and not
  // before it.
  ASSERT_TRUE(provider->wait_for_calls(1));
  EXPECT_FALSE(permit_free());
  EXPECT_EQ(ok("cancel_analysis", Json{{"jobId", "j1"}}), Json(nullptr));
  EXPECT_EQ(run.get().error(), "analysis cancelled");
  EXPECT_FALSE(provider->generating()) << "generation stopped before the permit came back";
  EXPECT_TRUE(permit_free());
  EXPECT_EQ(status(), "idle");
  EXPECT_EQ(text("SELECT last_run_at || pending_vocab_json FROM llm_analysis"), "5[{\"x\":1}]")
      << "the previous results stay";

  provider->reply(reply());
  ASSERT_TRUE(analyze());
  EXPECT_EQ(status(), "completed");
}

TEST_F(AnalysisRun, CancelWhileWaitingForTheComputePermitIsNotLost) {
  auto provider = install();
  // A reply is ready on purpose: if the cancel were lost, the run would go on to succeed once the
  // permit is released instead of failing for another reason.
  provider->reply(reply());
  auto held = app_->state().compute_gate->try_acquire();
  ASSERT_TRUE(held);
  auto run = analyze_async();
  // The run is registered from its start, so this cancel reaches it while it waits.
  while (status() != "running") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ok("cancel_analysis", Json{{"jobId", "j1"}}), Json(nullptr));
  const bool stopped = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the assertion, because a failed ASSERT returns at once. The future is
  // destroyed before the permit and waits for its thread, so a run still waiting for the permit
  // would then block the test forever.
  held->release();
  ASSERT_TRUE(stopped) << "the cancel was lost: the run still waits for the permit";
  EXPECT_EQ(run.get().error(), "analysis cancelled");
  EXPECT_EQ(provider->call_count(), 0u);
  EXPECT_EQ(status(), "idle");
  EXPECT_TRUE(permit_free());
}

// The command's own token fires at its deadline and when its caller is gone: the run stops then as
// a cancel stops it, wherever it waits.
TEST_F(AnalysisRun, TheCommandsOwnTokenStopsTheRun) {
  // Runs the same check at both places where a run can wait: for the permit, held here by the
  // test, and inside the provider, which hangs.
  for (const bool at_the_permit : {false, true}) {
    SCOPED_TRACE(at_the_permit ? "waiting for the compute permit" : "during generation");
    auto provider = install();
    provider->hang();
    auto held = at_the_permit ? app_->state().compute_gate->try_acquire() : std::nullopt;
    ASSERT_EQ(held.has_value(), at_the_permit);
    const talvora_offline_lib::util::runtime::CancellationToken command;
    auto run = std::async(std::launch::async, [&] {
      // Called directly instead of through the command table so that the test owns the token. With
      // no deadline set, cancelling that token is what has to end the run.
      return talvora_offline_lib::analysis::run_transcript_analysis(app_->state(), "j1", true, true, std::nullopt,
                                                                    talvora_offline_lib::util::runtime::kNoDeadline,
                                                                    command);
    });
    if (at_the_permit) {
      ASSERT_TRUE(talvora_test::eventually([&] { return status() == "running"; }));
    } else {
      ASSERT_TRUE(provider->wait_for_calls(1));
    }
    command.cancel();
    const bool stopped = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!stopped) {
      // If the token had no effect, the ordinary cancel ends the run, so that the test can report
      // the failure instead of hanging on the future.
      EXPECT_EQ(ok("cancel_analysis", Json{{"jobId", "j1"}}), Json(nullptr));
    }
    if (held) held->release();
    ASSERT_TRUE(stopped) << "the run went on after its command's token was cancelled";
    const auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "analysis cancelled");
    EXPECT_EQ(status(), "idle");
    EXPECT_TRUE(permit_free());
  }
}

TEST_F(AnalysisRun, ANewerRunReplacesTheEarlierOne) {
  auto provider = install();
  // Scripted in call order: the first run's request hangs and the second run's gets the reply.
  provider->hang();
  provider->reply(reply());
  auto first = analyze_async();
  ASSERT_TRUE(provider->wait_for_calls(1));
  // Runs on the test's own thread and can finish only if it cancels the first run, which holds the
  // permit until it stops.
  auto second = analyze();
  EXPECT_EQ(first.get().error(), "analysis cancelled");
  ASSERT_TRUE(second) << talvora_test::error_text(second.error());
  // Read after both runs have ended: if the replaced run reset the row to idle too late, it would
  // wipe out the newer run's completed status.
  EXPECT_EQ(status(), "completed");
  EXPECT_TRUE(permit_free());
}

TEST_F(AnalysisRun, StartupResetsARunLeftRunning) {
  // A running row with no run behind it, as a process that ended in mid-run would leave it.
  exec("INSERT INTO llm_analysis (job_id, status) VALUES ('j1', 'running')");
  restart();
  EXPECT_EQ(status(), "idle");
}

TEST_F(AnalysisRun, CancelWithoutARunOnlySetsIdle) {
  EXPECT_EQ(ok("cancel_analysis", Json{{"jobId", "j1"}}), Json(nullptr));
  // The cancel updates an existing row but does not create one for a job that was never analysed.
  EXPECT_EQ(text("SELECT COUNT(*) FROM llm_analysis"), "0");
}

}  // namespace
}  // namespace analysis_test
