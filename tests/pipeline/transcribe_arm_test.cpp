// The recognition arm of the parallel path: its share of the combined progress figure, the thread
// count it gets beside diarization, and where it looks at the job's token. Chunks lying past the end
// of the samples cost no engine call, so these runs need no model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <vector>

#include "app/event_sink.hpp"
#include "pipeline/progress_share.hpp"
#include "pipeline/transcribe_arm.hpp"
#include "support/env_guard.hpp"

namespace {

using namespace talvora_offline_lib;
using namespace talvora_offline_lib::pipeline;
using Json = nlohmann::ordered_json;

struct Shown {
  std::string stage;
  double percent;
  bool operator==(const Shown&) const = default;
};

// Keeps the progress events; `on_progress` runs for each, after it was recorded.
class ProgressSink final : public app::EventSink {
 public:
  void emit(std::string_view, const Json& payload) override {
    if (payload.value("event", "") != "progress") return;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({payload.value("stage", ""), payload.value("percent", -1.0)});
      job_ids_.push_back(payload.value("job_id", ""));
    }
    if (on_progress) on_progress(shown_.back());
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::string> job_ids() {
    std::lock_guard lock(mutex_);
    return job_ids_;
  }
  std::function<void(const Shown&)> on_progress;

 private:
  std::mutex mutex_;
  std::vector<Shown> shown_;
  std::vector<std::string> job_ids_;
};

// `n` one-second chunks, all after the end of the (empty) samples.
TranscribeArmInput arm_input(std::size_t n, std::shared_ptr<ProgressShare> share) {
  TranscribeArmInput in;
  for (std::size_t i = 0; i < n; ++i)
    in.chunks.push_back(AsrChunk{std::nullopt, 10.0 + static_cast<double>(i), 11.0 + static_cast<double>(i), 1});
  in.profile = engine_profile_for("whisper-small");
  in.progress = std::move(share);
  in.samples = std::make_shared<const std::vector<float>>();
  in.language = "en";
  return in;
}

std::shared_ptr<ProgressShare> share_over(std::shared_ptr<ProgressSink> sink, bool diarizing) {
  auto share = std::make_shared<ProgressShare>();
  share->events = std::move(sink);
  share->job_id = "job-arm";
  share->diarizing = diarizing;
  return share;
}

TEST(TranscribeArm, ReportsItsShareAfterEveryChunk) {
  struct Case {
    std::size_t chunks;
    std::vector<double> shown;
    std::uint32_t stored_last;
  };
  const std::vector<Case> cases{
      {4, {0, 25, 50, 75, 100}, 10000},
      {3, {0, 33.33, 66.66, 100}, 10000},
      {1, {0, 100}, 10000},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<ProgressSink>();
    auto share = share_over(sink, false);
    JobEngineLease lease;
    auto out = transcribe_arm(lease, arm_input(c.chunks, share));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->chunks.size(), c.chunks);
    for (std::size_t i = 0; i < c.chunks; ++i) {
      EXPECT_EQ(out->chunks[i].asr_chunk.start, 10.0 + static_cast<double>(i));
      EXPECT_EQ(out->chunks[i].language, "en");  // the job's language stands in for an empty chunk
    }
    std::vector<Shown> expected;
    for (double p : c.shown) expected.push_back({"transcribe", p});
    EXPECT_EQ(sink->shown(), expected) << c.chunks << " chunks";
    EXPECT_EQ(share->transcribe.load(), c.stored_last);
    for (const auto& id : sink->job_ids()) EXPECT_EQ(id, "job-arm");
  }
}

TEST(TranscribeArm, FollowsTheSlowerArmWhileDiarizationRuns) {
  auto sink = std::make_shared<ProgressSink>();
  auto share = share_over(sink, true);
  share->diarize = 4000;
  JobEngineLease lease;
  ASSERT_TRUE(transcribe_arm(lease, arm_input(4, share)));
  // min(t, d) while both run; once recognition is through, the diarization tail shows as "diarize".
  EXPECT_EQ(sink->shown(), (std::vector<Shown>{
                               {"transcribe", 0}, {"transcribe", 25}, {"transcribe", 40}, {"transcribe", 40},
                               {"diarize", 40}}));
}

TEST(TranscribeArm, CombinedFigure) {
  struct Case {
    bool diarizing;
    std::uint32_t t, d;
    Shown shown;
  };
  const std::vector<Case> cases{
      {true, 7500, 4000, {"transcribe", 40}},  {true, 10000, 4000, {"diarize", 40}},
      {true, 10000, 10000, {"transcribe", 100}}, {true, 4000, 10000, {"transcribe", 40}},
      {true, 6000, 4000, {"transcribe", 40}},  {false, 6000, 0, {"transcribe", 60}},
      {false, 10000, 0, {"transcribe", 100}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<ProgressSink>();
    auto share = share_over(sink, c.diarizing);
    share->transcribe = c.t;
    share->diarize = c.d;
    emit_combined_progress(*share);
    EXPECT_EQ(sink->shown(), std::vector<Shown>{c.shown}) << c.diarizing << " t=" << c.t << " d=" << c.d;
  }
}

TEST(TranscribeArm, ThreadBudgetBesideDiarization) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> beside{{16, 11}, {12, 8}, {8, 6}, {4, 3},
                                                                     {3, 2},   {2, 1},  {1, 1}, {0, 1}};
  for (auto [job, arm] : beside) EXPECT_EQ(arm_thread_budget(job, true), std::optional(arm)) << job;
  EXPECT_EQ(arm_thread_budget(8, false), std::optional<std::uint32_t>(8));
  EXPECT_EQ(arm_thread_budget(0, false), std::optional<std::uint32_t>(0));
  EXPECT_EQ(arm_thread_budget(std::nullopt, false), std::nullopt);
  // A job without a count gives a third of the default away too, instead of decoding on every core
  // beside the diarizer.
  talvora_test::EnvGuard env;
  env.set("TALVORA_WHISPER_THREADS", "9");
  EXPECT_EQ(arm_thread_budget(std::nullopt, true), std::optional<std::uint32_t>(6));
}

TEST(TranscribeArm, CancellationStopsBeforeTheNextChunkAndDropsWhatWasGathered) {
  auto sink = std::make_shared<ProgressSink>();
  auto share = share_over(sink, false);
  TranscribeArmInput in = arm_input(5, share);
  const util::runtime::CancellationToken cancel = in.cancel;
  // The user cancels while the second chunk is being recognised (its report is the next thing after).
  sink->on_progress = [cancel](const Shown& s) {
    if (s.percent >= 40.0) cancel.cancel();
  };
  JobEngineLease lease;
  auto out = transcribe_arm(lease, std::move(in));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "cancelled");
  EXPECT_EQ(sink->shown(), (std::vector<Shown>{{"transcribe", 0}, {"transcribe", 20}, {"transcribe", 40}}));
}

TEST(TranscribeArm, EmptyDiarizationTaskYieldsNothing) {
  const auto empty = empty_diarize_task();
  EXPECT_EQ(empty.elapsed_ms, 0u);
  EXPECT_TRUE(empty.turns.empty());
  EXPECT_FALSE(empty.from_sortformer);
}

}  // namespace
