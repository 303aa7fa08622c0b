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

// A fixed-ratio polyphase resampler to 16 kHz: each call takes exactly in_frames() samples and gives
// exactly out_frames() samples; it keeps the filter's history between calls. Only the kept outputs
// are computed, each as one short dot product (a Kaiser-windowed sinc, taps padded to whole vectors):
// below 7 kHz the level is kept, from 9 kHz (what would fold back into the speech band) it is
// removed; 8 kHz itself, the new Nyquist frequency, is halved.
class RatioResampler {
 public:
  static Result<RatioResampler> create(std::uint32_t input_rate);
  std::size_t in_frames() const { return n_in_; }
  std::size_t out_frames() const { return n_out_; }
  std::size_t taps() const { return taps_; }
  // `in` holds in_frames() samples; appends out_frames() samples to `out`.
  void process(std::span<const float> in, std::vector<float>& out);

 private:
  std::size_t n_in_ = 0, n_out_ = 0;
  std::size_t taps_ = 0;               // per phase, a multiple of 8
  std::vector<float> table_;           // one row of taps_ per phase
  std::vector<std::uint32_t> start_;   // output j reads buf_[start_[j] .. + taps_)
  std::vector<std::uint32_t> row_;     // output j uses table_ row row_[j]
  std::vector<float> buf_;             // taps_ - 1 samples of history, then the call's input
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
  friend void downmix_and_resample(MonoResampler& r, std::span<const float> interleaved, std::vector<float>& out);
  std::optional<ChannelTracker> tracker_;
  std::vector<float> pending_;
  std::optional<RatioResampler> resampler_;
  std::uint32_t input_rate_ = kCaptureRate;
  std::uint16_t channels_ = 1;
};

// The 16 kHz mono samples this buffer completes (possibly none). A trailing partial frame is dropped.
std::vector<float> downmix_and_resample(MonoResampler& r, std::span<const float> interleaved);
// The same, appended to `out`; a caller that keeps `out` (cleared) between calls allocates nothing once
// it has grown to its working size.
void downmix_and_resample(MonoResampler& r, std::span<const float> interleaved, std::vector<float>& out);

}  // namespace talvora_offline_lib::capture
