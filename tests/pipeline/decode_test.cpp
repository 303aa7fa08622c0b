// Decoding media to samples: the gain rule, float codecs that carry NaN, missing inputs and
// cancellation while ffmpeg runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "pipeline/decode.hpp"
#include "seq_audio.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace {

using namespace talvora_offline_lib::pipeline;
using talvora_offline_lib::util::ChildRegistry;
using talvora_offline_lib::util::runtime::CancellationToken;

TEST(MediaDecode, GainLiftsQuietAudioWithinLimits) {
  struct Case {
    std::size_t p99_bin;
    float peak;
    float gain;
  };
  for (const Case c : {Case{102, 0.5f, 1.98f}, Case{51, 0.05f, 14.0382f}, Case{10, 0.01f, 30.0f}}) {
    // 99 % of the samples at the bin's level, the rest at the peak.
    std::vector<float> x(1000, static_cast<float>(c.p99_bin) / 1023.0f + 1e-4f);
    for (std::size_t i = 0; i < 10; ++i) x[i] = c.peak;
    EXPECT_NEAR(normalize_gain(x), c.gain, 0.01f) << c.p99_bin;
    for (float v : x) EXPECT_LE(std::fabs(v), 1.0f);
  }
  std::vector<float> loud(100, 0.5f), silent(100, 0.0f), none;
  EXPECT_EQ(normalize_gain(loud), 1.0f);
  EXPECT_EQ(loud[0], 0.5f);
  EXPECT_EQ(normalize_gain(silent), 1.0f);
  EXPECT_EQ(normalize_gain(none), 1.0f);
}

TEST(MediaDecode, NonFiniteSamplesOfAFloatCodecBecomeSilence) {
  talvora_test::TempDir dir;
  std::vector<float> samples(16000, 0.01f);
  samples[100] = std::numeric_limits<float>::quiet_NaN();
  samples[200] = std::numeric_limits<float>::infinity();
  samples[300] = -std::numeric_limits<float>::infinity();
  const auto wav = dir / "nan.wav";
  seq_test::write_wav_f32(wav, samples, 16000);

  auto audio = decode_to_f32(wav);
  ASSERT_TRUE(audio) << audio.error();
  ASSERT_EQ(audio->samples.size(), samples.size());
  for (std::size_t i = 0; i < audio->samples.size(); ++i) ASSERT_TRUE(std::isfinite(audio->samples[i])) << i;
  EXPECT_EQ(audio->samples[100], 0.0f);
  EXPECT_EQ(audio->samples[200], 0.0f);
  // The rest was quiet and is lifted as usual.
  EXPECT_GT(audio->samples[0], 0.1f);
  EXPECT_LE(audio->peak_abs, 1.0f);
  EXPECT_DOUBLE_EQ(audio->duration_s, 1.0);
  EXPECT_EQ(audio->sample_rate, 16000u);
}

TEST(MediaDecode, RefusesWhatIsNotAFile) {
  talvora_test::TempDir dir;
  for (const auto& path : {dir.path(), dir / "missing.wav"}) {
    auto audio = decode_with_cancel(path, CancellationToken());
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error(), "input file not found: " + path.string());
  }
}

TEST(MediaDecode, CancellingEndsTheFfmpegChild) {
  talvora_test::TempDir dir;
  // About three hours of 8-channel 48 kHz audio that costs no disk: ffmpeg needs many seconds for it.
  const auto wav = dir / "long.wav";
  seq_test::write_sparse_wav_s16(wav, 48000, 8, 3'900'000'000ull);
  ASSERT_EQ(ChildRegistry::instance().size(), 0u);

  CancellationToken cancel;
  std::atomic<bool> saw_child = false;
  std::jthread canceller([&](std::stop_token stop) {
    while (!stop.stop_requested() && ChildRegistry::instance().size() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_child = ChildRegistry::instance().size() > 0;
    cancel.cancel();
  });
  auto audio = decode_with_cancel(wav, cancel);
  canceller.request_stop();
  canceller.join();
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error(), "cancelled");
  EXPECT_TRUE(saw_child);
  EXPECT_EQ(ChildRegistry::instance().size(), 0u);

  // A token that fired before the call starts nothing.
  auto again = decode_with_cancel(wav, cancel);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "cancelled");
}

}  // namespace
