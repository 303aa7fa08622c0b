// Commands that need the compute permit while another task holds it: quick commands still answer on
// a small command pool, refusals that need no model come before the wait, a consent given for one
// request covers that request alone, a remote provider's calls take no permit, and every long call
// ends by its cancel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "analysis/analysis_library.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "compute/gate.hpp"
#include "llm/calls.hpp"
#include "util/runtime/thread_pool.hpp"

namespace analysis_test {
namespace {

using Json = nlohmann::ordered_json;
namespace app = talvora_offline_lib::app;
namespace runtime = talvora_offline_lib::util::runtime;
namespace llm = talvora_offline_lib::llm;

constexpr std::string_view kRefusal =
    "sending transcripts to openai_compatible needs your consent: allow it in the analysis settings";

// Answers of commands started through invoke(), as the desktop host and the dev server start them.
class Answers {
 public:
  app::Reply reply_for(std::string name) {
    return [this, name = std::move(name)](app::CommandResult r) {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(name, std::move(r));
      changed_.notify_all();
    };
  }
  // Waits until `name` has answered `count` times. The bound only keeps a broken build from hanging
  // the run; what the tests assert is the order of events, never a duration.
  bool wait_for(const std::string& name, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answered(name) >= count; });
  }
  std::size_t answered(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : answers_) n += k == name;
    return n;
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return answered(name);
  }
  app::CommandResult first(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : answers_)
      if (k == name) return v;
    return std::unexpected(Json("<no answer>"));
  }
  app::CommandResult last(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it)
      if (it->first == name) return it->second;
    return std::unexpected(Json("<no answer>"));
  }
  std::vector<std::pair<std::string, app::CommandResult>> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, app::CommandResult>> answers_;
};

class ComputeWait : public AnalysisLibrary {
 protected:
  void SetUp() override {
    AnalysisLibrary::SetUp();
    add_job("j1", "en");
    add_speaker("j1", "SPEAKER_00", "Anna");
    segment_ = add_segment("j1", 0, "SPEAKER_00", "We agreed on the plan.");
    exec("INSERT INTO meeting_notes (job_id, content_md, created_at, updated_at) VALUES ('j1', 'plan', 1, 1)");
    exec("UPDATE jobs SET origin = 'meeting' WHERE id = 'j1'");
  }
  void TearDown() override {
    // A call a failed test left waiting ends now, not when its wait would have run out.
    for (const std::string id : {"j1", "s0", "s1", "s2", "s3", "s4", "s5"}) {
      for (const auto kind : {llm::CallKind::summary, llm::CallKind::translation, llm::CallKind::enhanced_notes})
        app_->state().llm_calls->cancel(kind, id);
    }
    (void)call("cancel_analysis", Json{{"jobId", "j1"}});
    permit_.reset();
    app_->state().commands->wait_idle();
    AnalysisLibrary::TearDown();
  }
  void hold_permit() {
    permit_ = app_->state().compute_gate->try_acquire();
    ASSERT_TRUE(permit_.has_value());
  }
  void invoke(const std::string& name, const Json& payload) {
    ASSERT_TRUE(app_->state().commands->invoke(app_->state(), name, payload.dump(), "main", answers_.reply_for(name)));
  }
  std::size_t waiting() { return app_->state().compute_gate->waiting(); }

  std::int64_t segment_ = 0;
  std::optional<runtime::SemaphorePermit> permit_;
  Answers answers_;
};

// Six summaries wait for the permit a transcription holds; the two command threads stay free for
// the job list and for saving an edit.
TEST_F(ComputeWait, QuickCommandsAnswerWhileSummariesWaitForThePermit) {
  app_->state().commands->set_task_pool(
      std::make_shared<runtime::ThreadPool>(runtime::ThreadPool::Options{.name = "command", .min_threads = 2, .max_threads = 2}));
  auto provider = install();
  provider->reply_rest("Summary.");
  hold_permit();
  for (int i = 0; i < 6; ++i) invoke("summarize_job", {{"request", {{"job_id", "j1"}}}});
  invoke("list_jobs", Json::object());
  invoke("update_segment", {{"request",
                             {{"job_id", "j1"},
                              {"segment_id", segment_},
                              {"text", "We agreed on the new plan."},
                              {"words_json", "[]"},
                              {"expected_edit_version", 0}}}});
  ASSERT_TRUE(answers_.wait_for("list_jobs"));
  ASSERT_TRUE(answers_.wait_for("update_segment"));
  EXPECT_TRUE(answers_.first("list_jobs").has_value());
  EXPECT_EQ(answers_.first("update_segment").value_or(Json()), Json({{"edit_version", 1}}));
  EXPECT_EQ(answers_.count("summarize_job"), 0u) << "the permit was never released";
  EXPECT_EQ(provider->call_count(), 0u);

  permit_.reset();
  ASSERT_TRUE(answers_.wait_for("summarize_job", 6));
  EXPECT_TRUE(answers_.first("summarize_job").has_value()) << talvora_test::error_text(answers_.first("summarize_job").error());
  EXPECT_EQ(text("SELECT summary_text FROM jobs"), "Summary.");
}

// A missing consent is said at once, not after the transcription that holds the permit has ended;
// nothing is stored and nothing reaches the provider.
TEST_F(ComputeWait, ConsentRefusalsComeBeforeTheWait) {
  auto provider = install("openai_compatible", /*offline=*/false, 0);
  hold_permit();
  const struct {
    std::string command;
    Json payload;
  } cases[] = {
      {"summarize_job", {{"request", {{"job_id", "j1"}}}}},
      {"translate_job", {{"request", {{"job_id", "j1"}, {"target_lang", "de"}}}}},
      {"analyze_transcript", {{"request", {{"job_id", "j1"}}}}},
      {"generate_enhanced_notes", {{"jobId", "j1"}}},
  };
  for (const auto& c : cases) {
    invoke(c.command, c.payload);
    // The answer must come while the permit is still held; a command that waits for it instead
    // shows up among the permit's waiters.
    std::size_t answered = 0;
    while ((answered = answers_.count(c.command)) == 0 && waiting() == 0) std::this_thread::yield();
    ASSERT_EQ(answered, 1u) << c.command << " waited for the permit before refusing";
    const auto r = answers_.first(c.command);
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(talvora_test::error_text(r.error()), kRefusal) << c.command;
  }
  EXPECT_EQ(provider->call_count(), 0u);
  EXPECT_EQ(text("SELECT summary_text FROM jobs"), "NULL");
  EXPECT_EQ(text("SELECT enhanced_notes_md FROM jobs"), "NULL");
  EXPECT_EQ(text("SELECT COUNT(*) FROM llm_analysis"), "0") << "no analysis row is marked running";
}

// A consent given for one summary lets that summary through and nothing else: an automatic
// suggestion run started meanwhile is refused, and no consent is stored.
TEST_F(ComputeWait, AOneTimeConsentCoversOnlyItsOwnRequest) {
  auto provider = install("openai_compatible", /*offline=*/false, 0);
  provider->hang();
  hold_permit();
  invoke("summarize_job", {{"request", {{"job_id", "j1"}, {"remote_consent_once", "openai_compatible"}}}});
  ASSERT_TRUE(provider->wait_for_calls(1)) << "the consented summary did not reach the provider: "
                                           << talvora_test::error_text(answers_.first("summarize_job").error());

  // Each of these is refused: one let through would reach the provider too.
  const auto refused = [&](const std::string& command, const Json& request) {
    invoke(command, {{"request", request}});
    ASSERT_TRUE(answers_.wait_for(command));
    const auto r = answers_.first(command);
    ASSERT_FALSE(r.has_value()) << command;
    EXPECT_EQ(talvora_test::error_text(r.error()), kRefusal) << command;
  };
  refused("analyze_transcript", {{"job_id", "j1"}});
  // A one-time answer names the provider it was given for.
  refused("translate_job", {{"job_id", "j1"}, {"target_lang", "de"}, {"remote_consent_once", "anthropic"}});
  EXPECT_EQ(provider->call_count(), 1u);
  EXPECT_EQ(ok("get_analyze_settings")["remote_consent"], Json::object());

  ok("cancel_llm_call", {{"request", {{"kind", "summary"}, {"id", "j1"}}}});
  ASSERT_TRUE(answers_.wait_for("summarize_job"));
  EXPECT_EQ(ok("get_analyze_settings")["remote_consent"], Json::object());
}

// A remote provider's requests load its servers, not this machine: six summaries waiting on a
// silent server hold no permit, so a transcription queued behind them starts at once, and each
// summary ends by its own cancel without touching the others.
TEST_F(ComputeWait, RemoteSummariesHoldNoPermitAndEachEndsByItsCancel) {
  auto provider = install("openai_compatible", /*offline=*/false, 0);
  consent("openai_compatible");
  std::vector<std::string> jobs;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "s" + std::to_string(i);
    add_job(id, "en");
    add_segment(id, 0, "SPEAKER_00", "Item " + std::to_string(i) + " was agreed.");
    jobs.push_back(id);
    provider->hang();
  }
  for (const auto& id : jobs) invoke("summarize_job", {{"request", {{"job_id", id}}}});
  ASSERT_TRUE(provider->wait_for_calls(6));
  EXPECT_EQ(waiting(), 0u);
  hold_permit();  // the queued transcription's turn
  permit_.reset();

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // A cancel of another kind of call of the same job reaches nothing.
    ok("cancel_llm_call", {{"request", {{"kind", "translation"}, {"id", jobs[i]}}}});
    EXPECT_EQ(answers_.count("summarize_job"), i);
    ok("cancel_llm_call", {{"request", {{"kind", "summary"}, {"id", jobs[i]}}}});
    ASSERT_TRUE(answers_.wait_for("summarize_job", i + 1));
    EXPECT_EQ(answers_.count("summarize_job"), i + 1) << "one cancel ended more than its own summary";
  }
  for (const auto& [name, r] : answers_.all()) {
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(talvora_test::error_text(r.error()), "cancelled");
  }
  EXPECT_EQ(text("SELECT COUNT(*) FROM jobs WHERE summary_text IS NOT NULL"), "0");
}

// A remote transcript analysis waits on the provider's servers, not on this machine: waiting on a
// silent server it holds no permit, and it ends by its own cancel with the row idle again.
TEST_F(ComputeWait, ARemoteAnalysisHoldsNoPermitAndEndsByItsCancel) {
  auto provider = install("openai_compatible", /*offline=*/false, 0);
  consent("openai_compatible");
  provider->hang();
  invoke("analyze_transcript", {{"request", {{"job_id", "j1"}}}});
  ASSERT_TRUE(provider->wait_for_calls(1));
  EXPECT_TRUE(permit_free()) << "a remote analysis took the permit";
  EXPECT_EQ(waiting(), 0u);

  ok("cancel_analysis", {{"jobId", "j1"}});
  ASSERT_TRUE(answers_.wait_for("analyze_transcript"));
  const auto r = answers_.first("analyze_transcript");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(talvora_test::error_text(r.error()), "analysis cancelled");
  EXPECT_EQ(text("SELECT status FROM llm_analysis WHERE job_id = 'j1'"), "idle");
  EXPECT_TRUE(permit_free());
}

// Every long call of a job ends by its cancel, waiting on a remote server or for the permit a
// transcription holds (a local model); what it would have stored is not stored.
TEST_F(ComputeWait, EachLongCallEndsByItsCancelAndStoresNothing) {
  const struct {
    std::string kind;
    std::string command;
    Json payload;
  } calls[] = {
      {"summary", "summarize_job", {{"request", {{"job_id", "j1"}}}}},
      {"translation", "translate_job", {{"request", {{"job_id", "j1"}, {"target_lang", "de"}}}}},
      {"enhanced_notes", "generate_enhanced_notes", {{"jobId", "j1"}}},
  };
  for (const bool local : {false, true}) {
    auto provider = install(local ? "local_llama" : "openai_compatible", /*offline=*/local, 16384);
    if (!local) consent("openai_compatible");
    if (local) hold_permit();
    std::size_t reached = 0;
    for (const auto& c : calls) {
      const std::string where = c.command + (local ? " (local)" : " (remote)");
      if (!local) provider->hang();
      const std::size_t before = answers_.count(c.command);
      invoke(c.command, c.payload);
      if (local) {
        while (waiting() == 0 && answers_.count(c.command) == before) std::this_thread::yield();
        ASSERT_EQ(waiting(), 1u) << where << " did not wait for the permit";
      } else {
        ASSERT_TRUE(provider->wait_for_calls(++reached)) << where;
        EXPECT_TRUE(permit_free()) << where << " took the permit";
      }
      ok("cancel_llm_call", {{"request", {{"kind", c.kind}, {"id", "j1"}}}});
      ASSERT_TRUE(answers_.wait_for(c.command, before + 1)) << where;
      const auto r = answers_.last(c.command);
      ASSERT_FALSE(r.has_value()) << where;
      EXPECT_EQ(talvora_test::error_text(r.error()), "cancelled") << where;
      EXPECT_EQ(waiting(), 0u) << where;
    }
    EXPECT_EQ(provider->call_count(), local ? 0u : 3u);
    permit_.reset();
  }
  EXPECT_EQ(text("SELECT summary_text FROM jobs WHERE id = 'j1'"), "NULL");
  EXPECT_EQ(text("SELECT enhanced_notes_md FROM jobs WHERE id = 'j1'"), "NULL");
  EXPECT_EQ(text("SELECT COUNT(*) FROM segment_translations"), "0");
  const std::string refused = error("cancel_llm_call", {{"request", {{"kind", "analysis"}, {"id", "j1"}}}});
  EXPECT_NE(refused.find("unknown variant `analysis`"), std::string::npos) << refused;
}

}  // namespace
}  // namespace analysis_test
