// Windows over the recording, powerset decoding, slot alignment between windows, the merged grid,
// run extraction and sample runs to turns.
#include "pipeline/diarization/pyannote/segmentation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace talvora_offline_lib::pipeline::diarization::pyannote {

void PrintTo(const SpeakerRun& r, std::ostream* os) { *os << "{slot " << r.slot << ", " << r.start << ".." << r.end << "}"; }

namespace {

TEST(WindowStarts, RegularWindowsAndTailWindow) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint64_t> starts;
  };
  const Case cases[] = {
      {0, {0}},
      {1, {0}},
      {96000, {0}},
      {160000, {0}},
      {160001, {0, 1}},
      {176000, {0, 16000}},
      {176001, {0, 16000, 16001}},
      {208000, {0, 16000, 32000, 48000}},
      {200000, {0, 16000, 32000, 40000}},
  };
  for (const auto& c : cases) EXPECT_EQ(window_starts(c.n), c.starts) << "n = " << c.n;
  // Every window but a short recording's single one lies inside the audio, the last one ending at n.
  for (std::uint64_t n : {160001ull, 1234567ull, 16000ull * 3600}) {
    const auto starts = window_starts(n);
    EXPECT_EQ(starts.back() + kWindowSamples, n) << n;
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_LT(starts[i - 1], starts[i]);
  }
}

std::vector<float> frame_logits(std::initializer_list<float> values) { return std::vector<float>(values); }

TEST(PowersetToMultilabel, DecodesTheLargestClassWithTiesAndNanKeepingTheEarlier) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> logits;
    std::array<std::uint8_t, 3> flags;
  };
  const Case cases[] = {
      {"class 0", frame_logits({5, 1, 1, 1, 1, 1, 1}), {0, 0, 0}},
      {"class 1", frame_logits({0, 5, 1, 1, 1, 1, 1}), {1, 0, 0}},
      {"class 2", frame_logits({0, 1, 5, 1, 1, 1, 1}), {0, 1, 0}},
      {"class 3", frame_logits({0, 1, 1, 5, 1, 1, 1}), {0, 0, 1}},
      {"class 4", frame_logits({0, 1, 1, 1, 5, 1, 1}), {1, 1, 0}},
      {"class 5", frame_logits({0, 1, 1, 1, 1, 5, 1}), {1, 0, 1}},
      {"class 6", frame_logits({0, 1, 1, 1, 1, 1, 5}), {0, 1, 1}},
      {"all equal: nobody", frame_logits({-2, -2, -2, -2, -2, -2, -2}), {0, 0, 0}},
      {"tie between 2 and 5: the lower", frame_logits({0, 0, 3, 0, 0, 3, 0}), {0, 1, 0}},
      {"NaN never takes over", frame_logits({0, 1, nan, 0, 0, 0, 0}), {1, 0, 0}},
      {"a NaN first class is never replaced", frame_logits({nan, 1, 9, 0, 0, 0, 0}), {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto activity = powerset_to_multilabel(c.logits);
    ASSERT_TRUE(activity) << c.what;
    EXPECT_EQ(*activity, std::vector<std::uint8_t>(c.flags.begin(), c.flags.end())) << c.what;
  }
  // Frames stay in order.
  std::vector<float> two = frame_logits({0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  EXPECT_EQ(*powerset_to_multilabel(two), (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 1}));
  EXPECT_EQ(powerset_to_multilabel(std::vector<float>(4123 * 2 + 3, 0.0f)).error(),
            "powerset logits length 8249 not divisible by 7");
  EXPECT_TRUE(powerset_to_multilabel({})->empty());
}

// Window activity built frame by frame: flags(w, t, s).
struct Windows {
  std::size_t count;
  WindowActivity bytes;
  explicit Windows(std::size_t w) : count(w), bytes(w * kWindowActivityBytes, 0) {}
  std::uint8_t& at(std::size_t w, std::size_t t, std::size_t s) { return bytes[w * kWindowActivityBytes + t * kSlots + s]; }
  void set(std::size_t w, std::size_t from, std::size_t to, std::size_t s) {
    for (std::size_t t = from; t < to; ++t) at(w, t, s) = 1;
  }
};

TEST(AlignWindowSpeakers, PicksTheCheapestPermutationWithTiesToTheEarlier) {
  struct Case {
    const char* what;
    std::size_t prev_slot;  // active over all shared frames of window 0
    std::size_t cur_slot;   // active over the same frames of window 1
    SlotPermutation expected;
  };
  const Case cases[] = {
      {"agreeing slots: identity", 1, 1, {0, 1, 2}},
      // Previous slot 2 against current slot 0: [1,2,0] and [2,1,0] both cost 0; the earlier wins.
      {"slot 0 follows slot 2", 2, 0, {1, 2, 0}},
      {"slot 1 follows slot 0", 0, 1, {1, 0, 2}},
      {"slot 2 follows slot 1", 1, 2, {0, 2, 1}},
  };
  for (const auto& c : cases) {
    Windows w(2);
    w.set(0, kWindowShiftFrames, kFramesPerWindow, c.prev_slot);
    w.set(1, 0, kSharedFrames, c.cur_slot);
    w.at(1, 588, 0) = 1;  // outside the shared frames: moved along but not compared
    const auto before = w.bytes;
    const auto perms = align_window_speakers(w.bytes, 2);
    ASSERT_EQ(perms.size(), 2u) << c.what;
    EXPECT_EQ(perms[0], (SlotPermutation{0, 1, 2})) << c.what;
    EXPECT_EQ(perms[1], c.expected) << c.what;
    // New slot k holds the old flags of slot perm[k], on every frame of the window.
    for (std::size_t t = 0; t < kFramesPerWindow; ++t)
      for (std::size_t k = 0; k < kSlots; ++k)
        ASSERT_EQ(w.bytes[kWindowActivityBytes + t * kSlots + k], before[kWindowActivityBytes + t * kSlots + c.expected[k]])
            << c.what << " frame " << t << " slot " << k;
    EXPECT_EQ(w.at(1, 0, c.prev_slot), 1) << c.what;
  }
}

TEST(AlignWindowSpeakers, EqualCostsKeepTheIdentityAndTheWindowUntouched) {
  // Slots 0 and 1 of both windows each half right under either numbering: [0,1,2] and [1,0,2] tie.
  Windows w(2);
  w.set(0, kWindowShiftFrames, kWindowShiftFrames + 265, 0);
  w.set(0, kWindowShiftFrames, kWindowShiftFrames + 265, 1);
  w.set(1, 0, 265, 0);
  w.set(1, 265, 530, 1);
  const auto before = w.bytes;
  EXPECT_EQ(align_window_speakers(w.bytes, 2)[1], (SlotPermutation{0, 1, 2}));
  EXPECT_EQ(w.bytes, before);
}

TEST(AlignWindowSpeakers, ChainsEachWindowToThePreviousAlignedOne) {
  // One voice in slot 0, then slot 2, then slot 1 in the raw windows: after alignment it is slot 0
  // throughout, because window 2 is compared with window 1 as already rewritten.
  Windows w(3);
  w.set(0, 0, kFramesPerWindow, 0);
  w.set(1, 0, kFramesPerWindow, 2);
  w.set(2, 0, kFramesPerWindow, 1);
  const auto perms = align_window_speakers(w.bytes, 3);
  EXPECT_EQ(perms[1], (SlotPermutation{2, 0, 1}));
  EXPECT_EQ(perms[2], (SlotPermutation{1, 0, 2}));
  for (std::size_t v = 0; v < 3; ++v)
    for (std::size_t t = 0; t < kFramesPerWindow; ++t) ASSERT_EQ(w.at(v, t, 0), 1) << v << " " << t;
  EXPECT_TRUE(align_window_speakers(w.bytes, 0).empty());
}

TEST(MergeWindowActivity, PlacesWindowsFiftyNineFramesApartAndOrsOverlaps) {
  Windows w(3);
  w.set(0, 0, 1, 0);                 // grid frame 0
  w.set(1, 0, 1, 1);                 // grid frame 59
  w.set(2, 0, 1, 2);                 // grid frame 118
  w.set(2, 588, 589, 2);             // grid frame 706, the last
  w.set(0, 100, 200, 1);             // grid 100..199, overlapping window 1's frames 41..140
  w.set(1, 41, 141, 1);
  const auto grid = merge_window_activity(w.bytes, 3);
  ASSERT_EQ(grid.size(), 707u * kSlots);
  auto flag = [&](std::size_t f, std::size_t s) { return grid[f * kSlots + s]; };
  EXPECT_EQ(flag(0, 0), 1);
  EXPECT_EQ(flag(59, 1), 1);
  EXPECT_EQ(flag(58, 1), 0);
  EXPECT_EQ(flag(118, 2), 1);
  EXPECT_EQ(flag(706, 2), 1);
  for (std::size_t f = 100; f < 200; ++f) EXPECT_EQ(flag(f, 1), 1) << f;
  EXPECT_EQ(flag(200, 1), 0);
  std::size_t ones = 0;
  for (auto b : grid) ones += b;
  EXPECT_EQ(ones, 4u + 100u);
  EXPECT_TRUE(merge_window_activity({}, 0).empty());
}

TEST(WindowActivity, AWindowCountBeyondTheBytesReadsNothingPastThem) {
  // One window of bytes passed as three: the missing windows count as silent, nothing is read
  // past the end.
  Windows one(1);
  one.set(0, 0, kFramesPerWindow, 1);
  const auto perms = align_window_speakers(one.bytes, 3);
  EXPECT_EQ(perms, (std::vector<SlotPermutation>(3, SlotPermutation{0, 1, 2})));
  const auto grid = merge_window_activity(one.bytes, 3);
  ASSERT_EQ(grid.size(), grid_frames(3) * kSlots);
  EXPECT_EQ(grid[588 * kSlots + 1], 1);
  EXPECT_EQ(grid[589 * kSlots + 1], 0);
}

TEST(ExtractSpeakerRuns, KeepsRunsOfAtLeast24FramesSlotBySlot) {
  const std::size_t frames = grid_frames(2);  // 648
  ActivityGrid grid(frames * kSlots, 0);
  auto set = [&](std::size_t from, std::size_t to, std::size_t s) {
    for (std::size_t f = from; f < to; ++f) grid[f * kSlots + s] = 1;
  };
  set(0, 24, 2);           // exactly 24 from frame 0: kept
  set(100, 123, 2);        // 23: dropped
  set(300, 400, 2);        // kept
  set(10, 60, 1);          // kept
  set(600, frames, 0);     // open at the end: ends at the grid's frame count
  set(50, 51, 0);          // 1: dropped
  const std::vector<SpeakerRun> expected{{0, 600, frames}, {1, 10, 60}, {2, 0, 24}, {2, 300, 400}};
  EXPECT_EQ(extract_speaker_runs(grid), expected);
  EXPECT_TRUE(extract_speaker_runs({}).empty());
}

TEST(RunsToTurns, ConvertsToSecondsAndSortsStablyByStart) {
  const std::vector<SampleRun> runs{{32000, 48000, 1}, {8000, 16000, 0}, {32000, 40000, 2}, {0, 1, 3}};
  const std::vector<SpeakerTurn> expected{{0.0, 1.0 / 16000, 3}, {0.5, 1.0, 0}, {2.0, 3.0, 1}, {2.0, 2.5, 2}};
  EXPECT_EQ(runs_to_turns(runs), expected);
  EXPECT_TRUE(runs_to_turns({}).empty());
}

}  // namespace
}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
