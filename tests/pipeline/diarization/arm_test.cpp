/*
 * Checks speaker diarization from the bottom up: the pure steps on frame runs first, then a whole
 * run over fake segmentation and embedding models, then the progress sinks, and last the arm that
 * joins them. Frame classes are scripted into a synthetic recording, so the expected turns follow
 * from frame numbers. Progress leaves through a callback whose false answer stops the run. The arm
 * borrows its backend from a slot, writes its progress into a share that also holds the
 * transcription's figure, and must give the slot back on success and on cancellation alike.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "app/event_sink.hpp"
#include "pipeline/diarization/arm.hpp"
#include "pipeline/diarization/progress.hpp"
#include "pipeline/diarization/sessions.hpp"
#include "pipeline/diarization/windowed.hpp"
#include "pipeline/diarization/fake_models.hpp"
#include "pipeline/progress_share.hpp"
#include "support/test_support.hpp"

namespace tl = talvora_offline_lib;
namespace pl = talvora_offline_lib::pipeline;
namespace dz = talvora_offline_lib::pipeline::diarization;
using talvora_test::TempDir;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Seconds per segmentation frame: a 10 s window holds 589 frames, so frame 351 lies at 351 * 10 /
// 589 = 5.959 s.
constexpr double kFrame = 10.0 / 589.0;
// Counted in samples at 16 kHz: 6 * 16000.
constexpr std::uint64_t kSixSeconds = 96'000;

// Progress events as (stage, percent).
std::vector<std::pair<std::string, double>> progress_of(tl::app::RecordingEventSink& sink) {
  std::vector<std::pair<std::string, double>> out;
  // Taking the events also empties the sink, so each call sees just what was emitted since the
  // last one; the step-by-step checks below rely on that.
  for (const auto& e : sink.take()) {
    const Json p = Json::parse(e.payload_json);
    if (p.value("event", "") == "progress") out.emplace_back(p["stage"].get<std::string>(), p["percent"].get<double>());
  }
  return out;
}

// The default count is one full window, 589 frames times 7 classes. Passing 4116, which is 588
// frames, gives a model whose output the run must refuse.
dz::DiarizationBackend windowed_backend(const TempDir& tmp, std::size_t logits = 4123) {
  auto backend = dz::open_diarizer_sessions(
      {.pyannote = std::pair{talvora_test::fake_segmentation_model(tmp.path(), logits),
                             talvora_test::fake_embedding_model(tmp.path())},
       .cores = 2});
  // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded here
  // and an empty backend is handed back instead of dereferencing the error.
  EXPECT_TRUE(backend) << backend.error();
  return backend ? std::move(*backend) : dz::DiarizationBackend{};
}

// 6 s: slot 0 speaks over frames [10, 200); slot 1 starts 0.04 s before the end and runs to 9 s on
// the zero padding, so the 3 s crop of its embedding lies almost wholly behind the audio; slot 2
// speaks only on the padding.
std::vector<float> six_second_recording() {
  std::vector<std::uint8_t> classes;
  talvora_test::set_frames(classes, 10, 200, 1);
  talvora_test::set_frames(classes, 351, 531, 2);
  // Written over the middle of slot 1's stretch. Class 6 still contains slot 1, so its run stays
  // unbroken from 351 to 531 while slot 2 gets a run of its own from 360 to 400.
  talvora_test::set_frames(classes, 360, 400, 6);  // slots 1 and 2
  std::vector<float> samples(kSixSeconds, 0.0f);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>((i * 7919) % 13) - 0.6f;
  // Has to come after the fill above, which assigns every sample and would wipe out the script.
  talvora_test::script_frames(samples, classes);
  return samples;
}

// The limit is 400 samples at 16 kHz, measured from the run's start to the end of the audio. How
// far the run reaches past the end does not matter.
TEST(DiarizeWindowed, TailFilterKeepsRunsWithTwentyFiveMillisecondsInsideTheAudio) {
  struct Case {
    std::uint64_t start, end;
    bool kept;
  };
  const Case cases[] = {
      {360, 400, false},  // starts after 6.0 s
      {353, 380, false},  // starts 0.007 s before the end
      {348, 442, true},   // starts 0.09 s before the end, reaches 7.5 s
      {351, 531, true},
      {0, 24, true},
  };
  std::vector<dz::pyannote::SpeakerRun> runs;
  std::vector<dz::pyannote::SpeakerRun> expected;
  for (const auto& c : cases) {
    runs.push_back({0, c.start, c.end});
    if (c.kept) expected.push_back(runs.back());
  }
  const auto filtered = dz::filter_tail_runs(runs, kSixSeconds);
  EXPECT_EQ(filtered.kept, expected);
  EXPECT_EQ(filtered.dropped, 2u);
  // With no audio at all nothing can lie inside it, so even the run from frame 0 goes.
  EXPECT_EQ(dz::filter_tail_runs(runs, 0).kept.size(), 0u);
}

// A run longer than 3 s is cut to the 3 s around its middle, then held within the audio, and must
// still span 400 samples. For frames 351 to 531 the middle is sample 119796, so the crop starts at
// 95796; just 204 samples remain before 96000, and the start moves back to 95600.
TEST(DiarizeWindowed, EmbeddingSliceCropsLongRunsAndNeverGoesBelowOneFeatureFrame) {
  struct Case {
    const char* name;
    dz::pyannote::SpeakerRun run;
    std::uint64_t n;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> slice;
  };
  const Case cases[] = {
      {"short run whole", {0, 10, 100}, kSixSeconds, std::pair<std::uint64_t, std::uint64_t>{2716, 27164}},
      {"10 s run: the 3 s around its middle", {0, 0, 589}, 160'000, std::pair<std::uint64_t, std::uint64_t>{56'000, 104'000}},
      {"crop behind the audio end widened back", {1, 351, 531}, kSixSeconds,
       std::pair<std::uint64_t, std::uint64_t>{95'600, 96'000}},
      {"run wholly behind the end", {1, 400, 450}, kSixSeconds, std::pair<std::uint64_t, std::uint64_t>{95'600, 96'000}},
      {"audio shorter than a frame", {0, 0, 30}, 399, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto slice = dz::embedding_slice(c.run, c.n);
    ASSERT_EQ(slice.has_value(), c.slice.has_value()) << c.name;
    if (!slice) continue;
    // Frame edges seldom fall on a whole sample (frame 10 is at 2716.5), so either rounding is
    // accepted.
    EXPECT_NEAR(double(slice->first), double(c.slice->first), 1.0) << c.name;
    EXPECT_NEAR(double(slice->second), double(c.slice->second), 1.0) << c.name;
    // The one-sample tolerance above must not let a slice slip under the minimum, hence this exact
    // bound.
    EXPECT_GE(slice->second - slice->first, 400u) << c.name;
  }
}

// Joining depends on the gap and on the neighbour in sorted order: 17 frames are 0.289 s and join,
// 18 are 0.306 s and do not. A turn of another speaker that sorts in between keeps the two apart,
// however small their gap. Labels, not slots, decide who the speaker is.
TEST(DiarizeWindowed, TurnsAreSortedAndOneSpeakersCloseTurnsJoined) {
  using Run = dz::pyannote::SpeakerRun;
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::vector<std::int32_t> labels;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int32_t>> turns;  // frames
  };
  const Case cases[] = {
      {"17 frames apart join", {{0, 0, 100}, {0, 117, 200}}, {0, 0}, {{0, 200, 0}}},
      {"18 frames apart stay", {{0, 0, 100}, {0, 118, 200}}, {0, 0}, {{0, 100, 0}, {118, 200, 0}}},
      {"another speaker between", {{0, 0, 100}, {0, 117, 200}, {1, 105, 130}}, {0, 0, 1},
       {{0, 100, 0}, {105, 130, 1}, {117, 200, 0}}},
      {"overlap keeps the later end", {{0, 0, 100}, {1, 50, 80}}, {3, 3}, {{0, 100, 3}}},
      {"sorted by start, ties stable", {{0, 200, 300}, {1, 0, 50}, {2, 0, 60}}, {0, 1, 2},
       {{0, 50, 1}, {0, 60, 2}, {200, 300, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<pl::SpeakerTurn> expected;
    // Built as frame number times kFrame, not as rounded decimals, because the turns are compared
    // with == and no tolerance.
    for (const auto& [a, b, s] : c.turns) expected.push_back({double(a) * kFrame, double(b) * kFrame, s});
    EXPECT_EQ(dz::assemble_turns(c.runs, c.labels), expected) << c.name;
  }
}

class DiarizeWithBackend : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::vector<double> reports_;
  // Keeps every percentage and answers true, so the run is never stopped. The callback holds the
  // fixture's address and must not outlive it.
  dz::DiarizeReport record() {
    return [this](double p) {
      reports_.push_back(p);
      return true;
    };
  }
};

TEST_F(DiarizeWithBackend, SixSecondRecordingDropsPhantomRunsAndSurvivesTheTailCrop) {
  auto backend = windowed_backend(tmp_);
  const auto samples = six_second_recording();
  auto out = dz::diarize_with_backend(backend, samples, 3, record());
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->from_sortformer);
  // Two kept runs with room for three speakers: each is its own speaker; the tail turn keeps its
  // full length past the audio's end.
  const std::vector<pl::SpeakerTurn> expected{{10 * kFrame, 200 * kFrame, 0}, {351 * kFrame, 531 * kFrame, 1}};
  EXPECT_EQ(out->turns, expected);
  // Segmentation ends at 80 and the embeddings share the next 18 points: with two kept runs each
  // is worth 9, giving 89 and 98. The closing report repeats 98. A third run kept by mistake would
  // change these steps.
  EXPECT_EQ(reports_, (std::vector<double>{80.0, 89.0, 98.0, 98.0}));
}

TEST_F(DiarizeWithBackend, SilenceAndEmptyAudioGiveNoTurns) {
  auto backend = windowed_backend(tmp_);
  // One backend serves both lengths, so an empty input must also leave it usable for the next
  // call.
  for (std::size_t n : {std::size_t{0}, std::size_t{16'000}}) {
    const std::vector<float> samples(n, 0.0f);
    auto out = dz::diarize_with_backend(backend, samples, std::nullopt, record());
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->turns.empty()) << n;
  }
}

// Each failure must come back as an error value with its exact text, including how far the run had
// got.
TEST_F(DiarizeWithBackend, FailuresAndStopsAreErrorTexts) {
  auto good = windowed_backend(tmp_);
  auto short_output = windowed_backend(tmp_, 4116);
  dz::DiarizationBackend none;
  const auto samples = six_second_recording();
  struct Case {
    const char* name;
    dz::DiarizationBackend* backend;
    double stop_above;  // the sink answers false for reports above this
    std::string error;
  };
  const Case cases[] = {
      {"no backend", &none, 100,
       "diarization: no backend available (Sortformer unavailable and legacy "
       "pyannote-segmentation-3.0/wespeaker-resnet34 not downloaded)"},
      {"wrong logits count", &short_output, 100,
       "win 0: expected 4123 logits (589 frames × 7 classes), got 4116 (shape [1, 588, 7])"},
      {"stopped in segmentation", &good, 0, "segmentation stopped after window 1 of 1"},
      {"stopped in embeddings", &good, 80, "diarization stopped after embedding 1 of 2"},
  };
  for (const auto& c : cases) {
    // A limit of 0 refuses the first report, 80, at the end of segmentation; a limit of 80 lets
    // that pass and refuses 89, after the first embedding.
    const dz::DiarizeReport report = [&](double p) { return p <= c.stop_above; };
    auto out = dz::diarize_with_backend(*c.backend, samples, 3, report);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
}

// Time moves only when a test sets it, so the throttle can be checked to the millisecond. The
// returned function reads `now` through this object, which therefore has to outlive the sink.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  dz::DiarizeClock fn() {
    return [this] { return now; };
  }
};

// The 200 ms throttle already counts from the sink's creation, so a first report at 199 ms is
// swallowed. Accepted figures are held between 0 and 99 and cut down to hundredths: 40.129 becomes
// 40.12.
TEST(DiarizeProgress, ArmSinkThrottlesClampsAndWatchesCancellation) {
  auto events = std::make_shared<tl::app::RecordingEventSink>();
  auto share = std::make_shared<pl::ProgressShare>();
  share->events = events;
  share->job_id = "j1";
  share->diarizing = true;
  // Transcription counts as finished, in hundredths of a percent, so the combined event shows the
  // diarization figure itself.
  share->transcribe = 10000;
  tl::util::runtime::CancellationToken cancel;
  FakeClock clock;
  dz::DiarizeProgress sink(share, cancel, clock.fn());

  struct Step {
    std::chrono::milliseconds at;
    double percent;
    std::optional<double> emitted;  // diarize percent of the event
  };
  const Step steps[] = {
      {199ms, 10.0, std::nullopt}, {200ms, 40.129, 40.12}, {399ms, 50.0, std::nullopt},
      {400ms, 150.0, 99.0},        {700ms, -5.0, 0.0},
  };
  for (const auto& s : steps) {
    clock.now = std::chrono::steady_clock::time_point{} + s.at;
    const std::uint32_t before = share->diarize;
    EXPECT_TRUE(dz::report_diarize_progress(sink, s.percent));
    const auto got = progress_of(*events);
    if (!s.emitted) {
      EXPECT_TRUE(got.empty()) << s.at.count();
      // A throttled report must not touch the shared figure either, or the other arm would publish
      // it.
      EXPECT_EQ(share->diarize, before) << s.at.count();
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << s.at.count();
    EXPECT_EQ(got[0].first, "diarize");
    EXPECT_DOUBLE_EQ(got[0].second, *s.emitted);
  }
  cancel.cancel();
  clock.now += 10ms;
  EXPECT_FALSE(dz::report_diarize_progress(sink, 60.0));  // throttled, still answers
  EXPECT_TRUE(progress_of(*events).empty());
}

// The percentage is the lower of the two arms, but the stage reads "diarize" only once
// transcription is complete and diarization is not. At 6000 and 4000 the event therefore says
// "transcribe" with 40. Without diarization its figure is ignored, or the 0 would hold the total
// down.
TEST(DiarizeProgress, CombinedFigureFollowsTheSlowerArm) {
  struct Case {
    bool diarizing;
    std::uint32_t transcribe, diarize;
    const char* stage;
    double percent;
  };
  const Case cases[] = {
      {true, 10000, 4000, "diarize", 40.0},
      {true, 6000, 4000, "transcribe", 40.0},
      {true, 3000, 4000, "transcribe", 30.0},
      {true, 10000, 10000, "transcribe", 100.0},
      {false, 6000, 0, "transcribe", 60.0},
  };
  auto events = std::make_shared<tl::app::RecordingEventSink>();
  for (const auto& c : cases) {
    pl::ProgressShare share;
    share.events = events;
    share.diarizing = c.diarizing;
    share.transcribe = c.transcribe;
    share.diarize = c.diarize;
    pl::emit_combined_progress(share);
    const auto got = progress_of(*events);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, c.stage);
    EXPECT_DOUBLE_EQ(got[0].second, c.percent);
  }
}

// Unlike the arm's sink, the first report here goes out at once, at 0 ms. The next is due at 200
// ms, where 100 is capped to 99; those at 150 and 399 ms are dropped but still answer true.
TEST(DiarizeProgress, InlineCallbackEmitsDiarizeStageCappedAndThrottled) {
  auto events = std::make_shared<tl::app::RecordingEventSink>();
  tl::util::runtime::CancellationToken cancel;
  FakeClock clock;
  const dz::DiarizeReport report = dz::diarize_progress_callback(events, "j2", cancel, clock.fn());
  const std::pair<std::chrono::milliseconds, double> calls[] = {{0ms, 5.0}, {150ms, 20.0}, {200ms, 100.0}, {399ms, 50.0}};
  for (const auto& [at, percent] : calls) {
    clock.now = std::chrono::steady_clock::time_point{} + at;
    EXPECT_TRUE(report(percent));
  }
  EXPECT_EQ(progress_of(*events), (std::vector<std::pair<std::string, double>>{{"diarize", 5.0}, {"diarize", 99.0}}));
  cancel.cancel();
  EXPECT_FALSE(report(60.0));
}

class DiarizeArm : public ::testing::Test {
 protected:
  std::shared_ptr<pl::ProgressShare> share() {
    auto s = std::make_shared<pl::ProgressShare>();
    s->events = events_;
    s->job_id = "job";
    s->diarizing = true;
    return s;
  }
  TempDir tmp_;
  std::shared_ptr<tl::app::RecordingEventSink> events_ = std::make_shared<tl::app::RecordingEventSink>();
  // Declared after the temporary directory, so the backend is destroyed before the directory that
  // its model files were made in.
  dz::DiarizerSlot slot_;
  std::shared_ptr<const std::vector<float>> samples_ = std::make_shared<const std::vector<float>>(six_second_recording());
};

TEST_F(DiarizeArm, HandsBackTheTurnsAndFinishesAtOneHundredPercent) {
  // The write guard is a temporary that ends with this statement, so the arm finds the slot free.
  slot_.write()->emplace(windowed_backend(tmp_));
  auto progress = share();
  // With transcription already complete, the last event is the combined 100 percent, which is
  // reported under "transcribe".
  progress->transcribe = 10000;
  auto out = dz::diarize_arm(3, progress, samples_, slot_, tl::util::runtime::CancellationToken());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->turns.size(), 2u);
  EXPECT_FALSE(out->from_sortformer);
  EXPECT_EQ(progress->diarize, 10000u);
  const auto events = progress_of(*events_);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (std::pair<std::string, double>{"diarize", 0.0}));
  EXPECT_EQ(events.back(), (std::pair<std::string, double>{"transcribe", 100.0}));
  EXPECT_TRUE(slot_.try_write().has_value());  // released
}

// The backend works and the audio has speech, so only the token can cause the error. The text must
// be the plain "cancelled", not one of the "stopped after" messages, and the slot must be free
// again.
TEST_F(DiarizeArm, CancellationWinsOverWhateverTheRunGave) {
  slot_.write()->emplace(windowed_backend(tmp_));
  tl::util::runtime::CancellationToken cancel;
  cancel.cancel();
  auto out = dz::diarize_arm(std::nullopt, share(), samples_, slot_, cancel);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "cancelled");
  EXPECT_TRUE(slot_.try_write().has_value());
}

TEST_F(DiarizeArm, ABackendWithoutModelsReportsThatNoneIsAvailable) {
  slot_.write()->emplace();  // what a failed reload leaves
  auto progress = share();
  auto out = dz::diarize_arm(std::nullopt, progress, samples_, slot_, tl::util::runtime::CancellationToken());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("diarization: no backend available")) << out.error();
  // A failed run must not count as finished: the shared figure stays at 0.
  EXPECT_EQ(progress->diarize, 0u);
}

}  // namespace
