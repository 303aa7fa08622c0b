#include "pipeline/voice_feed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace talvora_offline_lib::pipeline;

// Detector output for a recording of `seconds`: speech stretches of 0.2 to 30 s (the long ones with
// short dips, which the chunker cuts at) between pauses of 0.1 to 6 s, from a fixed seed.
std::vector<float> recording_probabilities(double seconds, unsigned seed) {
  std::mt19937 random(seed);
  const auto windows = static_cast<std::size_t>(seconds / kVadWindowSeconds);
  std::vector<float> out;
  out.reserve(windows);
  std::uniform_real_distribution<double> pause(0.1, 6.0);
  std::uniform_real_distribution<double> speech(0.2, 12.0);
  std::uniform_int_distribution<int> pick(0, 9);
  while (out.size() < windows) {
    const double quiet = pause(random);
    for (double t = 0; t < quiet && out.size() < windows; t += kVadWindowSeconds) out.push_back(0.04f);
    const double said = pick(random) == 0 ? 30.0 : speech(random);
    for (double t = 0; t < said && out.size() < windows; t += kVadWindowSeconds)
      out.push_back(pick(random) == 0 ? 0.3f : 0.92f);
  }
  return out;
}

std::vector<AsrChunk> chunks_of(const ChunkWindow& window, const VoicePlan& plan) {
  std::vector<AsrChunk> held;
  for (const WindowPiece& piece : window.pieces) held.push_back(plan.chunks[piece.chunk]);
  return held;
}

// Whatever the scan has heard so far, the windows it calls settled are the windows (holding the
// same chunks) that the whole recording's plan starts with; and they keep up with the scan.
TEST(VoiceFeed, SettledWindowsAreTheWholeRecordingsFirstWindows) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    for (const double max_window : {kMaxWindowSeconds, 0.0}) {
      const std::vector<float> all = recording_probabilities(600.0, seed);
      const double duration = static_cast<double>(all.size()) * kVadWindowSeconds;
      const VoicePlan whole = plan_voice(all, duration, 0.3, max_window);
      ASSERT_GT(whole.windows.size(), 10u);
      for (std::size_t heard = 0; heard <= all.size(); heard += 61) {
        const std::span<const float> prefix = std::span<const float>(all).first(heard);
        const VoicePlan part = plan_voice(prefix, duration, 0.3, max_window);
        const double heard_s = static_cast<double>(heard) * kVadWindowSeconds;
        const std::size_t settled = settled_windows(part, heard_s, false);
        ASSERT_LE(settled, whole.windows.size());
        for (std::size_t w = 0; w < settled; ++w) {
          ASSERT_EQ(part.windows[w], whole.windows[w]) << "seed " << seed << ", window " << w << ", " << heard_s << " s heard";
          ASSERT_EQ(chunks_of(part.windows[w], part), chunks_of(whole.windows[w], whole)) << "seed " << seed << ", window " << w;
        }
        // A window that ends a horizon before what was heard is never held back.
        if (heard_s > 200.0) {
          ASSERT_GT(settled, 0u);
          const WindowPiece& next = whole.windows[settled].pieces.back();
          EXPECT_GT(next.source_start + next.length, heard_s - kSettleHorizonSeconds - kMaxWindowSeconds - kMaxChunkSeconds)
              << "seed " << seed << ", " << heard_s << " s heard";
        }
      }
      EXPECT_EQ(settled_windows(whole, duration, true), whole.windows.size());
    }
  }
}

TEST(VoiceFeed, WaitsForMoreForTheEndOrForAStop) {
  VoiceFeed feed;
  std::thread scan([&] {
    for (int i = 0; i < 4; ++i) feed.publish(std::vector<float>(kVadPublishWindows, 0.5f));
    feed.finish("VAD stopped at window 256 of 300");
  });
  std::size_t have = 0;
  VoiceFeed::Heard heard;
  do {
    heard = feed.wait_beyond(have, {});
    EXPECT_GE(heard.probabilities.size(), have);
    have = heard.probabilities.size();
  } while (!heard.finished);
  scan.join();
  EXPECT_EQ(heard.probabilities.size(), 4 * kVadPublishWindows);
  EXPECT_EQ(heard.error, "VAD stopped at window 256 of 300");

  // Nothing more comes: a stop ends the wait with what there is.
  VoiceFeed quiet;
  quiet.publish(std::vector<float>(3, 0.1f));
  std::atomic<bool> stop = false;
  std::thread stopper([&] { stop = true; });
  const VoiceFeed::Heard stopped = quiet.wait_beyond(3, [&] { return stop.load(); });
  stopper.join();
  EXPECT_FALSE(stopped.finished);
  EXPECT_EQ(stopped.probabilities.size(), 3u);
}

}  // namespace
