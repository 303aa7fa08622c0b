#pragma once
// Downmix and resampling: interleaved float buffers at a device's rate and channel count become mono
// 16 000 Hz samples. A ChannelTracker (microphones with two or more channels) switches to the
// loudest channel alone while averaging would lose much of its level (a dead or inverted channel).
//
//   auto r = TRY(MonoResampler::create(48000, 2));
//   r.attach_channel_tracker();
//   std::vector<float> out = downmix_and_resample(r, buffer);  // multiples of 160 at 48 kHz
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::capture {

inline constexpr std::uint32_t kCaptureRate = 16000;

struct ChannelTracker {
  enum class Mode { averaging, single_channel };
  Mode mode = Mode::averaging;
  std::size_t pinned = 0;
  std::vector<double> energies;
  std::size_t window = 1;
  std::size_t frames = 0;
  double mix_energy = 0.0;
  std::uint32_t agree = 0;
};

// A fixed-ratio windowed-sinc resampler to 16 kHz: each call takes exactly in_frames() samples and
// gives exactly out_frames() samples; it keeps the filter's history between calls.
class RatioResampler {
 public:
  static Result<RatioResampler> create(std::uint32_t input_rate);
  std::size_t in_frames() const { return n_in_; }
  std::size_t out_frames() const { return n_out_; }
  // `in` holds in_frames() samples; appends out_frames() samples to `out`.
  void process(std::span<const float> in, std::vector<float>& out);

 private:
  std::uint64_t up_ = 1, down_ = 1;  // output = input × up / down
  std::size_t n_in_ = 0, n_out_ = 0;
  std::size_t half_ = 0;             // filter half-width in input samples
  std::vector<float> table_;         // up_ phases × 2·half_ taps
  std::vector<float> history_;       // the last 2·half_ input samples
  std::uint64_t phase_ = 0;          // position of the next output within the current input, in 1/up_
};

class MonoResampler {
 public:
  // Errors: "resample {rate} Hz -> 16000 Hz: {cause}" (an input rate of 0).
  static Result<MonoResampler> create(std::uint32_t input_rate, std::uint16_t channels);
  void attach_channel_tracker();

  std::uint32_t input_rate() const { return input_rate_; }
  std::uint16_t channels() const { return channels_; }
  const std::optional<ChannelTracker>& tracker() const { return tracker_; }

 private:
  friend std::vector<float> downmix_and_resample(MonoResampler& r, std::span<const float> interleaved);
  std::optional<ChannelTracker> tracker_;
  std::vector<float> pending_;
  std::optional<RatioResampler> resampler_;
  std::uint32_t input_rate_ = kCaptureRate;
  std::uint16_t channels_ = 1;
};

// The 16 kHz mono samples this buffer completes (possibly none). A trailing partial frame is dropped.
std::vector<float> downmix_and_resample(MonoResampler& r, std::span<const float> interleaved);

}  // namespace talvora_offline_lib::capture
