#include "capture/resample.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "util/log.hpp"

namespace talvora_offline_lib::capture {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::capture::resample";
constexpr std::size_t kRequestedChunk = 480;
// Output samples of filter on each side of the centre, at the output rate (steepness of the cut).
constexpr double kZeroCrossings = 16.0;

double blackman(double x) {  // x in [-1, 1]
  const double t = (x + 1.0) / 2.0;
  return 0.42 - 0.5 * std::cos(2 * std::numbers::pi * t) + 0.08 * std::cos(4 * std::numbers::pi * t);
}

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

void evaluate_window(ChannelTracker& t, std::uint16_t channels) {
  std::size_t loudest = 0;
  for (std::size_t c = 1; c < t.energies.size(); ++c)
    if (t.energies[c] > t.energies[loudest]) loudest = c;
  const double emax = t.energies[loudest];
  if (emax <= static_cast<double>(t.frames) * (1e-5 * 1e-5)) return;
  const double ratio = std::sqrt(t.mix_energy / emax);
  if (ratio < 0.6) {
    t.agree = 0;
    std::size_t candidate = loudest;
    bool current_is_candidate = false;
    if (t.mode == ChannelTracker::Mode::single_channel) {
      if (!(emax > 2.0 * t.energies[t.pinned])) return;
      current_is_candidate = t.pinned == candidate;
    }
    if (current_is_candidate) return;
    TLOG_INFO(kLogTarget, fmt::format("mic downmix: averaging kept {:.2f} of the loudest channel's level; using "
                                      "channel {} of {} alone",
                                      ratio, candidate, channels));
    t.mode = ChannelTracker::Mode::single_channel;
    t.pinned = candidate;
    return;
  }
  if (t.mode == ChannelTracker::Mode::averaging) return;
  if (++t.agree >= 30) {
    TLOG_INFO(kLogTarget, "mic downmix: channels agree again; averaging them");
    t.mode = ChannelTracker::Mode::averaging;
    t.agree = 0;
  }
}

// The filter's dot product in eight running sums, which the compiler keeps in vector registers: one
// running sum is a chain of dependent additions it may not reorder.
float dot(const float* coeffs, const float* window, std::size_t taps) {
  float acc[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= taps; k += 8)
    for (std::size_t j = 0; j < 8; ++j) acc[j] += coeffs[k + j] * window[k + j];
  for (; k < taps; ++k) acc[k % 8] += coeffs[k] * window[k];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

Result<RatioResampler> RatioResampler::create(std::uint32_t input_rate) {
  if (input_rate == 0) return err("input rate must be above 0");
  RatioResampler r;
  const std::uint64_t g = std::gcd<std::uint64_t>(input_rate, kCaptureRate);
  r.down_ = input_rate / g;
  r.up_ = kCaptureRate / g;
  r.n_in_ = ((kRequestedChunk + r.down_ - 1) / r.down_) * r.down_;
  r.n_out_ = r.n_in_ * r.up_ / r.down_;
  // Cut-off at the lower of the two Nyquist frequencies, relative to the input rate.
  const double cutoff = std::min(1.0, static_cast<double>(r.up_) / static_cast<double>(r.down_));
  r.half_ = static_cast<std::size_t>(std::ceil(kZeroCrossings / cutoff));
  const std::size_t taps = 2 * r.half_;
  r.table_.assign(r.up_ * taps, 0.0f);
  for (std::uint64_t p = 0; p < r.up_; ++p) {
    const double frac = static_cast<double>(p) / static_cast<double>(r.up_);
    double sum = 0.0;
    std::vector<double> row(taps);
    for (std::size_t k = 0; k < taps; ++k) {
      // Tap k weighs history sample (newest - (taps-1) + k); the output sits `half_` samples back.
      const double x = (static_cast<double>(taps - 1 - k) + frac) - static_cast<double>(r.half_);
      const double w = std::abs(x) >= static_cast<double>(r.half_) ? 0.0 : blackman(x / static_cast<double>(r.half_));
      row[k] = cutoff * sinc(cutoff * x) * w;
      sum += row[k];
    }
    for (std::size_t k = 0; k < taps; ++k) r.table_[p * taps + k] = static_cast<float>(row[k] / sum);
  }
  r.history_.assign(taps, 0.0f);
  return r;
}

void RatioResampler::process(std::span<const float> in, std::vector<float>& out) {
  const std::size_t taps = 2 * half_;
  // Output j lies at input position j·down/up. Walk the input; after each new sample, emit every
  // output whose position falls before the next input sample. The history grows by the chunk and is
  // cut back to the filter's length once per call.
  history_.insert(history_.end(), in.begin(), in.end());
  const std::size_t first = history_.size() - in.size();
  for (std::size_t i = first; i < history_.size(); ++i) {
    const float* window = &history_[i + 1 - taps];
    while (phase_ < up_) {
      out.push_back(dot(&table_[phase_ * taps], window, taps));
      phase_ += down_;
    }
    phase_ -= up_;
  }
  history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(taps));
}

Result<MonoResampler> MonoResampler::create(std::uint32_t input_rate, std::uint16_t channels) {
  MonoResampler r;
  r.input_rate_ = input_rate;
  r.channels_ = std::max<std::uint16_t>(channels, 1);
  r.pending_.reserve(1920);
  if (input_rate != kCaptureRate) {
    auto rs = RatioResampler::create(input_rate);
    if (!rs) return err(fmt::format("resample {} Hz -> {} Hz: {}", input_rate, kCaptureRate, rs.error()));
    r.resampler_ = std::move(*rs);
  }
  return r;
}

void MonoResampler::attach_channel_tracker() {
  ChannelTracker t;
  t.energies.assign(channels_, 0.0);
  t.window = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(input_rate_ * 0.1)));
  tracker_ = std::move(t);
}

std::vector<float> downmix_and_resample(MonoResampler& r, std::span<const float> interleaved) {
  const std::size_t ch = r.channels_;
  if (ch == 1) {
    r.pending_.insert(r.pending_.end(), interleaved.begin(), interleaved.end());
  } else {
    const std::size_t frames = interleaved.size() / ch;
    for (std::size_t f = 0; f < frames; ++f) {
      const float* frame = &interleaved[f * ch];
      float sum = 0.0f;
      for (std::size_t c = 0; c < ch; ++c) sum += frame[c];
      const float avg = sum / static_cast<float>(ch);
      if (!r.tracker_) {
        r.pending_.push_back(avg);
        continue;
      }
      ChannelTracker& t = *r.tracker_;
      const float out = t.mode == ChannelTracker::Mode::single_channel ? frame[t.pinned] : avg;
      for (std::size_t c = 0; c < ch; ++c) t.energies[c] += static_cast<double>(frame[c]) * frame[c];
      t.mix_energy += static_cast<double>(avg) * avg;
      if (++t.frames >= t.window) {
        evaluate_window(t, r.channels_);
        t.frames = 0;
        t.mix_energy = 0.0;
        std::fill(t.energies.begin(), t.energies.end(), 0.0);
      }
      r.pending_.push_back(out);
    }
  }
  if (!r.resampler_) return std::exchange(r.pending_, {});
  std::vector<float> result;
  const std::size_t n = r.resampler_->in_frames();
  std::size_t used = 0;
  while (r.pending_.size() - used >= n) {
    r.resampler_->process(std::span<const float>(r.pending_).subspan(used, n), result);
    used += n;
  }
  r.pending_.erase(r.pending_.begin(), r.pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return result;
}

}  // namespace talvora_offline_lib::capture
