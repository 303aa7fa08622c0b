// Commands that need the compute permit while another task holds it: quick commands still answer on
// a small command pool, refusals that need no model come before the wait, and a consent given for
// one request covers that request alone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "analysis/analysis_library.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "compute/gate.hpp"
#include "util/runtime/thread_pool.hpp"

namespace analysis_test {
namespace {

using Json = nlohmann::ordered_json;
namespace app = talvora_offline_lib::app;
namespace runtime = talvora_offline_lib::util::runtime;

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
  provider->reply_rest("Summary.");
  hold_permit();
  invoke("summarize_job", {{"request", {{"job_id", "j1"}, {"remote_consent_once", "openai_compatible"}}}});
  while (waiting() == 0 && answers_.count("summarize_job") == 0) std::this_thread::yield();
  ASSERT_EQ(waiting(), 1u) << "the consented summary waits for the permit: "
                           << talvora_test::error_text(answers_.first("summarize_job").error());

  // Each of these is refused at once; one let through would wait for the held permit instead.
  const auto refused_at_once = [&](const std::string& command, const Json& request) {
    invoke(command, {{"request", request}});
    std::size_t answered = 0;
    while ((answered = answers_.count(command)) == 0 && waiting() == 1) std::this_thread::yield();
    ASSERT_EQ(answered, 1u) << command << " was let through to wait for the permit";
    const auto r = answers_.first(command);
    ASSERT_FALSE(r.has_value()) << command;
    EXPECT_EQ(talvora_test::error_text(r.error()), kRefusal) << command;
  };
  refused_at_once("analyze_transcript", {{"job_id", "j1"}});
  // A one-time answer names the provider it was given for.
  refused_at_once("translate_job", {{"job_id", "j1"}, {"target_lang", "de"}, {"remote_consent_once", "anthropic"}});
  EXPECT_EQ(ok("get_analyze_settings")["remote_consent"], Json::object());

  permit_.reset();
  ASSERT_TRUE(answers_.wait_for("summarize_job"));
  EXPECT_TRUE(answers_.first("summarize_job").has_value());
  EXPECT_EQ(provider->call_count(), 1u);
  EXPECT_EQ(ok("get_analyze_settings")["remote_consent"], Json::object());
}

}  // namespace
}  // namespace analysis_test
