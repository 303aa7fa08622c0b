#include "capture/resample.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include "util/log.hpp"

namespace talvora_offline_lib::capture {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::capture::resample";
constexpr std::size_t kRequestedChunk = 480;
// The filter: a Kaiser-windowed sinc cut at the lower Nyquist frequency, with a transition band of a
// quarter of it on each side (7 to 9 kHz when going down to 16 kHz) and about 50 dB of stop-band
// attenuation: (A - 8) / 2.285 taps per radian of transition, beta = 0.1102 (A - 8.7).
constexpr double kStopbandDb = 50.0;
constexpr double kKaiserBeta = 0.1102 * (kStopbandDb - 8.7);

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 64 && term > 1e-12 * sum; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

double kaiser(double x) {  // x in [-1, 1]
  return bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - x * x))) / bessel_i0(kKaiserBeta);
}

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

// Eight floats, one vector register where the machine has them (two halves elsewhere). The helpers
// are internal and always inlined (unoptimised builds too, where a call between the clones would
// pass such a vector differently on each side), so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"
using Vec8 = float __attribute__((vector_size(32)));
#define TALVORA_INLINE inline __attribute__((always_inline))
TALVORA_INLINE Vec8 load8(const float* p) {
  Vec8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
TALVORA_INLINE void store8(float* p, Vec8 v) { std::memcpy(p, &v, sizeof v); }
TALVORA_INLINE float lanes_sum(Vec8 v) {
  return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// Machines with 256-bit vectors and fused multiply-add get their own copy of the hot loops.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TALVORA_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TALVORA_VECTOR_CLONES
#endif

// out[j] = row_j · buf[start_j ..], four outputs at a time so that four independent sums are in
// flight; `taps` is a multiple of 8.
TALVORA_VECTOR_CLONES
void filter_outputs(const float* table, std::size_t taps, const std::uint32_t* start, const std::uint32_t* row,
                    std::size_t n, const float* buf, float* out) {
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const float* c0 = table + row[j] * taps;
    const float* c1 = table + row[j + 1] * taps;
    const float* c2 = table + row[j + 2] * taps;
    const float* c3 = table + row[j + 3] * taps;
    const float* w0 = buf + start[j];
    const float* w1 = buf + start[j + 1];
    const float* w2 = buf + start[j + 2];
    const float* w3 = buf + start[j + 3];
    Vec8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t k = 0; k < taps; k += 8) {
      a0 += load8(c0 + k) * load8(w0 + k);
      a1 += load8(c1 + k) * load8(w1 + k);
      a2 += load8(c2 + k) * load8(w2 + k);
      a3 += load8(c3 + k) * load8(w3 + k);
    }
    out[j] = lanes_sum(a0);
    out[j + 1] = lanes_sum(a1);
    out[j + 2] = lanes_sum(a2);
    out[j + 3] = lanes_sum(a3);
  }
  for (; j < n; ++j) {
    const float* c = table + row[j] * taps;
    const float* w = buf + start[j];
    Vec8 a = {};
    for (std::size_t k = 0; k < taps; k += 8) a += load8(c + k) * load8(w + k);
    out[j] = lanes_sum(a);
  }
}

// Two interleaved channels: the average (pick < 0) or one channel into `out`, and the sums of
// squares of each channel and of the average added to e[0], e[1], e[2].
TALVORA_VECTOR_CLONES
void downmix_stereo(const float* in, std::size_t frames, int pick, float* out, double* e) {
  Vec8 s0 = {}, s1 = {}, sm = {};
  std::size_t f = 0;
  const Vec8 half = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  using Idx8 = int __attribute__((vector_size(32)));
  for (; f + 8 <= frames; f += 8) {
    const Vec8 x = load8(in + 2 * f), y = load8(in + 2 * f + 8);
    const Vec8 l = __builtin_shuffle(x, y, Idx8{0, 2, 4, 6, 8, 10, 12, 14});
    const Vec8 r = __builtin_shuffle(x, y, Idx8{1, 3, 5, 7, 9, 11, 13, 15});
    const Vec8 avg = (l + r) * half;  // (l + r) / 2, exactly
    store8(out + f, avg);
    if (pick >= 0) store8(out + f, pick == 0 ? l : r);
    s0 += l * l;
    s1 += r * r;
    sm += avg * avg;
  }
  double t0 = lanes_sum(s0), t1 = lanes_sum(s1), tm = lanes_sum(sm);
  for (; f < frames; ++f) {
    const float l = in[2 * f], r = in[2 * f + 1];
    const float avg = (l + r) / 2.0f;
    out[f] = pick < 0 ? avg : (pick == 0 ? l : r);
    t0 += static_cast<double>(l) * l;
    t1 += static_cast<double>(r) * r;
    tm += static_cast<double>(avg) * avg;
  }
  e[0] += t0;
  e[1] += t1;
  e[2] += tm;
}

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

}  // namespace

Result<RatioResampler> RatioResampler::create(std::uint32_t input_rate) {
  if (input_rate == 0) return err("input rate must be above 0");
  RatioResampler r;
  const std::uint64_t g = std::gcd<std::uint64_t>(input_rate, kCaptureRate);
  const std::uint64_t down = input_rate / g, up = kCaptureRate / g;  // output = input × up / down
  r.n_in_ = ((kRequestedChunk + down - 1) / down) * down;
  r.n_out_ = r.n_in_ * up / down;
  // Cut-off at the lower of the two Nyquist frequencies, as a fraction of the input rate's.
  const double cutoff = std::min(1.0, static_cast<double>(up) / static_cast<double>(down));
  // Transition width: a quarter of that Nyquist frequency on each side, cutoff / 4 of the input's.
  const double transition = std::numbers::pi * cutoff / 4.0;
  const double half = std::ceil((kStopbandDb - 8.0) / (2.285 * transition) / 2.0);
  r.taps_ = ((static_cast<std::size_t>(2.0 * half) + 7) / 8) * 8;
  const std::size_t taps = r.taps_;
  // Each call returns to the same phase (n_in is a whole number of periods), so one schedule serves
  // every call. Output j lies at input position j·down/up: newest sample i = floor(j·down/up), at
  // phase frac = (j·down mod up) / up; it is delayed by `half` input samples.
  r.table_.assign(up * taps, 0.0f);
  std::vector<double> row(taps);
  for (std::uint64_t p = 0; p < up; ++p) {
    const double frac = static_cast<double>(p) / static_cast<double>(up);
    double sum = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
      // Tap k weighs history sample (newest - (taps-1) + k).
      const double x = (static_cast<double>(taps - 1 - k) + frac) - half;
      const double w = std::abs(x) >= half ? 0.0 : kaiser(x / half);
      row[k] = cutoff * sinc(cutoff * x) * w;
      sum += row[k];
    }
    for (std::size_t k = 0; k < taps; ++k) r.table_[p * taps + k] = static_cast<float>(row[k] / sum);
  }
  r.start_.resize(r.n_out_);
  r.row_.resize(r.n_out_);
  for (std::size_t j = 0; j < r.n_out_; ++j) {
    const std::uint64_t pos = j * down;
    r.start_[j] = static_cast<std::uint32_t>(pos / up);  // buf_ holds taps-1 history samples first
    r.row_[j] = static_cast<std::uint32_t>(pos % up);
  }
  r.buf_.assign(taps - 1 + r.n_in_, 0.0f);
  return r;
}

void RatioResampler::process(std::span<const float> in, std::vector<float>& out) {
  const std::size_t keep = taps_ - 1;
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n_in_), buf_.begin() + static_cast<std::ptrdiff_t>(keep));
  const std::size_t at = out.size();
  out.resize(at + n_out_);
  filter_outputs(table_.data(), taps_, start_.data(), row_.data(), n_out_, buf_.data(), out.data() + at);
  // The newest taps-1 samples become the next call's history.
  std::memmove(buf_.data(), buf_.data() + n_in_, keep * sizeof(float));
}

Result<MonoResampler> MonoResampler::create(std::uint32_t input_rate, std::uint16_t channels) {
  MonoResampler r;
  r.input_rate_ = input_rate;
  r.channels_ = std::max<std::uint16_t>(channels, 1);
  r.pending_.reserve(1920);
  if (input_rate != kCaptureRate) {
    auto rs = TRY_CTX(RatioResampler::create(input_rate), "resample {} Hz -> {} Hz", input_rate, kCaptureRate);
    r.resampler_ = std::move(rs);
  }
  return r;
}

void MonoResampler::attach_channel_tracker() {
  ChannelTracker t;
  t.energies.assign(channels_, 0.0);
  t.window = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(input_rate_ * 0.1)));
  tracker_ = std::move(t);
}

void downmix_and_resample(MonoResampler& r, std::span<const float> interleaved, std::vector<float>& result) {
  const std::size_t ch = r.channels_;
  auto& pending = r.pending_;
  if (ch == 1) {
    pending.insert(pending.end(), interleaved.begin(), interleaved.end());
  } else {
    const std::size_t frames = interleaved.size() / ch;
    const std::size_t at = pending.size();
    pending.resize(at + frames);
    float* dst = pending.data() + at;
    const float* src = interleaved.data();
    std::size_t f = 0;
    while (f < frames) {
      // A run of frames under one mode: up to the end of the tracker's window (or all of them).
      std::size_t run = frames - f;
      int pick = -1;
      ChannelTracker* t = r.tracker_ ? &*r.tracker_ : nullptr;
      if (t) {
        run = std::min(run, t->window - t->frames);
        if (t->mode == ChannelTracker::Mode::single_channel) pick = static_cast<int>(t->pinned);
      }
      if (ch == 2) {
        double e[3] = {0.0, 0.0, 0.0};
        downmix_stereo(src + f * 2, run, pick, dst + f, e);
        if (t) {
          t->energies[0] += e[0];
          t->energies[1] += e[1];
          t->mix_energy += e[2];
        }
      } else {
        for (std::size_t i = 0; i < run; ++i) {
          const float* frame = src + (f + i) * ch;
          float sum = 0.0f;
          for (std::size_t c = 0; c < ch; ++c) sum += frame[c];
          const float avg = sum / static_cast<float>(ch);
          dst[f + i] = pick < 0 ? avg : frame[pick];
          if (t) {
            for (std::size_t c = 0; c < ch; ++c) t->energies[c] += static_cast<double>(frame[c]) * frame[c];
            t->mix_energy += static_cast<double>(avg) * avg;
          }
        }
      }
      f += run;
      // The frame that closes a window came out under the mode in force before it is judged.
      if (t && (t->frames += run) >= t->window) {
        evaluate_window(*t, r.channels_);
        t->frames = 0;
        t->mix_energy = 0.0;
        std::fill(t->energies.begin(), t->energies.end(), 0.0);
      }
    }
  }
  if (!r.resampler_) {
    result.insert(result.end(), pending.begin(), pending.end());
    pending.clear();
    return;
  }
  const std::size_t n = r.resampler_->in_frames();
  std::size_t used = 0;
  while (pending.size() - used >= n) {
    r.resampler_->process(std::span<const float>(pending).subspan(used, n), result);
    used += n;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
}

std::vector<float> downmix_and_resample(MonoResampler& r, std::span<const float> interleaved) {
  std::vector<float> out;
  downmix_and_resample(r, interleaved, out);
  return out;
}

}  // namespace talvora_offline_lib::capture
