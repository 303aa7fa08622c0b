// Diarization inside the sequential and meeting paths: the throttled progress sink, and the choice
// and run under the slot's lock with the job's cancellation winning over whatever the run gave.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <thread>

#include "app/event_sink.hpp"
#include "jobs/queue.hpp"
#include "pipeline/diarization/inline.hpp"
#include "pipeline/diarization/progress.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pl = talvora_offline_lib::pipeline;
namespace dz = talvora_offline_lib::pipeline::diarization;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<nlohmann::json> payloads(const tl::app::RecordingEventSink& events) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events.events()) out.push_back(nlohmann::json::parse(e.payload_json));
  return out;
}

TEST(InlineDiarizeProgress, AtMostOneEventPer200MsClampedTo0To99) {
  auto events = std::make_shared<tl::app::RecordingEventSink>();
  tl::util::runtime::CancellationToken cancel;
  Clock::time_point now{};
  const dz::DiarizeReport report = dz::diarize_progress_callback(events, "job-1", cancel, [&] { return now; });

  struct Step {
    std::chrono::milliseconds at;  // since the sink was made
    double percent;
    std::optional<double> emitted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Step> steps{
      {0ms, 0.0, 0.0},              // the first report goes out
      {199ms, 10.0, std::nullopt},
      {200ms, 20.0, 20.0},
      {350ms, 30.0, std::nullopt},  // 150 ms after the last event
      {400ms, 140.0, 99.0},         // capped below the 100 that only the caller sends
      {100ms, 50.0, std::nullopt},  // a clock reading earlier than the last event skips the report
      {700ms, -5.0, 0.0},
      {900ms, nan, 0.0},
  };
  std::size_t seen = 0;
  for (const Step& s : steps) {
    now = Clock::time_point{} + s.at;
    EXPECT_TRUE(report(s.percent)) << s.at.count();
    const auto p = payloads(*events);
    if (!s.emitted) {
      EXPECT_EQ(p.size(), seen) << s.at.count();
      continue;
    }
    ASSERT_EQ(p.size(), seen + 1) << s.at.count();
    EXPECT_EQ(p.back()["event"], "progress");
    EXPECT_EQ(p.back()["stage"], "diarize");
    EXPECT_EQ(p.back()["job_id"], "job-1");
    EXPECT_EQ(p.back()["percent"].get<double>(), *s.emitted) << s.at.count();
    seen = p.size();
  }

  // The answer follows the token on every report, throttled or not.
  cancel.cancel();
  EXPECT_FALSE(report(50.0));
  now += 1s;
  EXPECT_FALSE(report(60.0));
}

// A context whose slot holds a backend, with the diarizer choice and the run scripted.
class DiarizeInline : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.events = events;
    ctx.diarizer = std::make_shared<dz::DiarizerSlot>(dz::DiarizationBackend());
    ctx.paths.select_diarizer = [this](pl::RunContext&, const std::optional<std::string>& job_id, double duration_s,
                                       dz::DiarizeShare share) {
      ++selections;
      EXPECT_EQ(job_id, job.job_id);
      EXPECT_EQ(share, dz::DiarizeShare::Alone);
      selected_duration = duration_s;
      return ready;
    };
    ctx.paths.diarize_with_backend = [this](dz::DiarizationBackend&, std::span<const float> samples,
                                            std::optional<std::uint32_t> max_speakers,
                                            const dz::DiarizeReport& report) -> tl::Result<dz::Diarized> {
      ++runs;
      run_samples = samples.size();
      run_max_speakers = max_speakers;
      // The slot stays locked for the whole run.
      slot_locked_during_run = !ctx.diarizer->try_write().has_value();
      if (during_run) during_run(report);
      return run_result;
    };
    job.job_id = "job-1";
  }

  std::shared_ptr<tl::app::RecordingEventSink> events = std::make_shared<tl::app::RecordingEventSink>();
  pl::RunContext ctx;
  tl::jobs::QueuedJob job;
  std::vector<float> samples = std::vector<float>(3 * 16000, 0.0f);

  bool ready = true;
  tl::Result<dz::Diarized> run_result = dz::Diarized{{{0.0, 1.5, 0}, {1.5, 3.0, 1}}, true};
  std::function<void(const dz::DiarizeReport&)> during_run;
  int selections = 0;
  int runs = 0;
  double selected_duration = -1.0;
  std::size_t run_samples = 0;
  std::optional<std::uint32_t> run_max_speakers;
  bool slot_locked_during_run = false;
};

TEST_F(DiarizeInline, RunsTheReadyBackendUnderTheSlotLock) {
  job.max_speakers = 3;
  auto diarized = dz::diarize_inline(ctx, samples, 3.0, job);
  ASSERT_TRUE(diarized.has_value());
  ASSERT_TRUE(diarized->has_value()) << diarized->error();
  EXPECT_EQ((*diarized)->turns, (std::vector<pl::SpeakerTurn>{{0.0, 1.5, 0}, {1.5, 3.0, 1}}));
  EXPECT_TRUE((*diarized)->from_sortformer);
  EXPECT_EQ(selected_duration, 3.0);
  EXPECT_EQ(run_samples, samples.size());
  EXPECT_EQ(run_max_speakers, 3u);
  EXPECT_TRUE(slot_locked_during_run);
  EXPECT_TRUE(ctx.diarizer->try_write().has_value());  // released afterwards

  // A speaker count beyond 32 bits reaches the backend as the largest one it takes.
  job.max_speakers = std::uint64_t{1} << 40;
  ASSERT_TRUE(dz::diarize_inline(ctx, samples, 3.0, job).has_value());
  EXPECT_EQ(run_max_speakers, std::numeric_limits<std::uint32_t>::max());
  job.max_speakers.reset();
  ASSERT_TRUE(dz::diarize_inline(ctx, samples, 3.0, job).has_value());
  EXPECT_EQ(run_max_speakers, std::nullopt);
}

TEST_F(DiarizeInline, NoReadyBackendMeansNoRunAndNoTurns) {
  ready = false;
  EXPECT_FALSE(dz::diarize_inline(ctx, samples, 3.0, job).has_value());
  EXPECT_EQ(selections, 1);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(events->events().empty());
}

TEST_F(DiarizeInline, FailuresAndCancellation) {
  struct Case {
    const char* name;
    tl::Result<dz::Diarized> result;
    bool cancel_during_run;
    bool empty_slot;
    std::string error;
  };
  const std::string stop = "segmentation stopped after window 3 of 9";
  const std::vector<Case> cases{
      {"the run's error", tl::err("sortformer diarize: boom"), false, false, "sortformer diarize: boom"},
      {"a stop asked for by the token", tl::err(stop), true, false, "cancelled"},
      {"turns from a cancelled job", dz::Diarized{{{0.0, 1.0, 0}}, false}, true, false, "cancelled"},
      {"a slot left without a backend", dz::Diarized{}, false, true, std::string(dz::kNoBackendError)},
  };
  for (const Case& c : cases) {
    job.cancel = {};
    ctx.diarizer = std::make_shared<dz::DiarizerSlot>();
    if (!c.empty_slot) ctx.diarizer = std::make_shared<dz::DiarizerSlot>(dz::DiarizationBackend());
    run_result = c.result;
    // The sink is what tells the backend to stop once the token fired.
    bool answered_stop = false;
    during_run = [&](const dz::DiarizeReport& report) {
      if (c.cancel_during_run) job.cancel.cancel();
      answered_stop = !report(50.0);
    };
    auto diarized = dz::diarize_inline(ctx, samples, 3.0, job);
    ASSERT_TRUE(diarized.has_value()) << c.name;
    ASSERT_FALSE(diarized->has_value()) << c.name;
    EXPECT_EQ(diarized->error(), c.error) << c.name;
    EXPECT_EQ(answered_stop, c.cancel_during_run) << c.name;
  }

  // A job cancelled while another diarization holds the slot stops waiting for it.
  job.cancel = {};
  ctx.diarizer = std::make_shared<dz::DiarizerSlot>(dz::DiarizationBackend());
  auto held = ctx.diarizer->write();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    job.cancel.cancel();
  });
  auto waited = dz::diarize_inline(ctx, samples, 3.0, job);
  canceller.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(waited->error(), "cancelled");
}

}  // namespace
