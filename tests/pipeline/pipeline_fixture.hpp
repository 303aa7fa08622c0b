#pragma once
// A headless back end with its own queue worker whose decode and recognition steps the test controls:
// everything around them (command table, queue, worker, job run, status writes, result transaction,
// events) is the real code over a real library in a temporary folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "startup/headless.hpp"
#include "jobs/queue.hpp"
#include "pipeline/after_job.hpp"
#include "pipeline/run_context.hpp"
#include "platform/fake/fake_keep_awake.hpp"
#include "platform/fake/fake_notifier.hpp"
#include "support/env_guard.hpp"
#include "support/app_harness.hpp"
#include "support/test_support.hpp"
#include "util/runtime/cancellation.hpp"

namespace pipeline_test {

namespace tl = talvora_offline_lib;
namespace pl = talvora_offline_lib::pipeline;
namespace jobs = talvora_offline_lib::jobs;
namespace db = talvora_offline_lib::db;
using Json = nlohmann::ordered_json;

// The later subsystems' hooks, counted; the release hook can run a test's action.
class RecordingAfterJob final : public pl::AfterJob {
 public:
  void release_llm_for_transcription() override;
  void spawn_post_transcription_embedding(const std::string& job_id) override;
  void spawn_mp3_playback_copy(const std::string& job_id, const std::string& media_path) override;
  void spawn_follow_up_hook(const std::string& job_id) override;

  std::function<void()> on_release;
  std::atomic<int> releases{0};
  std::atomic<int> embeddings{0};
  std::atomic<int> playback_copies{0};
  std::atomic<int> follow_ups{0};
};

// The recognition step: gives `result` (one segment by default), or holds until released or cancelled.
class FakeRecognition {
 public:
  pl::RunResult<pl::PathResult> run(jobs::QueuedJob& job);

  // From now on runs wait in run() until release() or their token fires.
  void hold();
  void release();
  // Waits until `n` runs have entered run() in total (false after 60 s).
  bool wait_entered(int n);

  std::function<pl::RunResult<pl::PathResult>(jobs::QueuedJob&)> result;
  // (job id, model id) of each run, in order.
  std::vector<std::pair<std::string, std::string>> seen();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int entered_ = 0;
  std::vector<std::pair<std::string, std::string>> seen_;
};

class PipelineApp : public talvora_test::CommandHarness {
 protected:
  void SetUp() override;
  void TearDown() override;

  tl::app::AppState& state() { return app_->state(); }
  // The run context the worker gets: the application's state with the fake steps.
  pl::RunContext& context() { return ctx_; }
  void start_worker();
  void stop_worker();

  // enqueue_job on the jfk recording with `extra` request fields (parallel flag off unless given); gives the job id.
  std::string enqueue(const Json& extra = Json::object());
  // Waits for the job's final event (done, error or cancelled) and gives its payload (null after 60 s).
  Json wait_final(const std::string& job_id);
  // The job's transcription events, parsed, in order.
  std::vector<Json> events_of(const std::string& job_id);
  std::string text(std::string_view sql);
  // A file of the model in the models folder, so it counts as installed.
  void install_model(std::string_view model_id);

  talvora_test::EnvGuard env_;
  std::filesystem::path models_;
  std::filesystem::path media_;
  std::shared_ptr<tl::platform::FakeKeepAwake> keep_awake_ = std::make_shared<tl::platform::FakeKeepAwake>();
  std::shared_ptr<tl::platform::FakeNotifier> notifier_ = std::make_shared<tl::platform::FakeNotifier>();
  std::shared_ptr<RecordingAfterJob> after_ = std::make_shared<RecordingAfterJob>();
  FakeRecognition recognition_;
  std::atomic<std::uint64_t> available_mib_{0};
  pl::RunContext ctx_;
  tl::util::runtime::CancellationToken stop_;
  std::thread worker_;
};

}  // namespace pipeline_test
