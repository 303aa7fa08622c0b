#include "capture/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "capture/mixer.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::capture {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::capture::gate";
constexpr float kLowLearned = 3.9810719f;    // 6 dB
constexpr float kHighLearned = 15.848933f;   // 12 dB
// A block whose mean reference power is above this (-50 dBFS) in it and in the block before it is
// sustained system sound, long enough for its echo to have reached the microphone.
constexpr float kSoundedPower = 1e-5f;

// The variable as a finite number, when set and parsable.
std::optional<double> env_number(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string text(raw);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

void frame_update(EchoAlignment& a, float sys_power) {
  const double mic_db = 10.0 * std::log10(a.mic_frame_sum / kGateFrame + 1e-10);
  const double sys_db = 10.0 * std::log10(a.sys_frame_sum / kGateFrame + 1e-10);
  double mic_onset = 0.0, sys_onset = 0.0;
  if (a.has_prev) {
    mic_onset = std::max(mic_db - a.prev_mic_db - 3.0, 0.0);
    sys_onset = std::max(sys_db - a.prev_sys_db - 3.0, 0.0);
  }
  a.prev_mic_db = mic_db;
  a.prev_sys_db = sys_db;
  a.has_prev = true;
  std::copy_backward(a.sys_onsets.begin(), a.sys_onsets.end() - 1, a.sys_onsets.end());
  a.sys_onsets[0] = sys_onset;
  std::copy_backward(a.sys_power_history.begin(), a.sys_power_history.end() - 1, a.sys_power_history.end());
  a.sys_power_history[0] = sys_power;
  for (std::size_t k = 0; k < kGateLags; ++k) a.corr[k] = 0.999 * a.corr[k] + mic_onset * a.sys_onsets[k];
  a.mic_onset_energy = 0.999 * a.mic_onset_energy + mic_onset * mic_onset;
  a.sys_onset_energy = 0.999 * a.sys_onset_energy + sys_onset * sys_onset;
  if (mic_onset > 0.0) ++a.mic_onset_frames;
  if (sys_onset > 0.0) ++a.sys_onset_frames;

  std::size_t best = 0;
  for (std::size_t k = 1; k < kGateLags; ++k)
    if (a.corr[k] > a.corr[best]) best = k;
  const double norm = std::sqrt(a.mic_onset_energy * a.sys_onset_energy) + 1e-9;
  const double confidence = a.corr[best] / norm;
  auto log_learned = [&](std::size_t lag) {
    TLOG_INFO(kLogTarget, "speaker echo lag learned", {"echo_offset_ms", static_cast<long long>(10 * lag) - 100},
              {"confidence", fmt::format("{:.2f}", confidence)});
  };
  if (a.mic_onset_frames < 40 || a.sys_onset_frames < 40) {
    a.learned = false;
  } else if (!a.learned) {
    if (confidence > 0.18) {
      a.learned = true;
      a.lag = best;
      log_learned(best);
    }
  } else if (confidence > 0.18 && best != a.lag && a.corr[best] > 1.2 * a.corr[a.lag]) {
    a.lag = best;
    log_learned(best);
  } else if (a.corr[a.lag] / norm < 0.09) {
    a.learned = false;
    TLOG_INFO(kLogTarget, "speaker echo lag lost", {"confidence", fmt::format("{:.2f}", confidence)});
  }
  if (a.learned) {
    float ref = 0.0f;
    const std::size_t lo = a.lag >= 4 ? a.lag - 4 : 0;
    for (std::size_t i = lo; i <= a.lag + 2; ++i) ref = std::max(ref, a.sys_power_history[i]);
    a.aligned_ref_power = ref;
  }
}

}  // namespace

CrosstalkGate crosstalk_gate_config() {
  CrosstalkGate g;
  double margin_db = 12.0;
  if (auto v = env_number("TALVORA_CROSSTALK_MARGIN_DB"); v && std::abs(*v) < 30.0) margin_db = *v;
  g.margin_ratio = static_cast<float>(std::pow(10.0, margin_db / 10.0));
  double bargein_db = margin_db + 6.0;
  if (auto v = env_number("TALVORA_CROSSTALK_BARGEIN_DB"); v && *v >= 0.0 && *v < 60.0) bargein_db = *v;
  g.bargein_ratio = static_cast<float>(std::pow(10.0, std::max(bargein_db, margin_db) / 10.0));
  if (auto v = env_number("TALVORA_CROSSTALK_HANGOVER_MS"); v && *v >= 0.0 && *v < 2000.0)
    g.hangover = static_cast<std::uint32_t>(static_cast<float>(*v) * 16000.0f / 1000.0f);
  if (auto v = env_number("TALVORA_CROSSTALK_GATED_GAIN_DB"); v && *v > -120.0 && *v <= 0.0)
    g.gated_gain = static_cast<float>(std::pow(10.0, *v / 20.0));
  g.gain = g.gated_gain;
  const char* align = std::getenv("TALVORA_CROSSTALK_ALIGN");
  if (!(align && std::string_view(align) == "0")) g.align.emplace();
  return g;
}

namespace {

// The gate's running numbers, held in locals across a block (the compiler keeps them in registers)
// and written back at its end.
struct GateRun {
  float mic_power, sys_power, gain;
  std::uint32_t hangover_left;
  float coupling, block_mic, block_ref;
  std::uint32_t block_count;
  std::size_t write_index = 0;
  float delayed_sys_power = 0.0f;
  double mic_frame_sum = 0.0, sys_frame_sum = 0.0;
  std::size_t frame_count = 0;

  explicit GateRun(const CrosstalkGate& g)
      : mic_power(g.mic_power),
        sys_power(g.sys_power),
        gain(g.gain),
        hangover_left(g.hangover_left),
        coupling(g.coupling),
        block_mic(g.block_mic),
        block_ref(g.block_ref),
        block_count(g.block_count) {
    if (g.align) {
      write_index = g.align->write_index;
      delayed_sys_power = g.align->delayed_sys_power;
      mic_frame_sum = g.align->mic_frame_sum;
      sys_frame_sum = g.align->sys_frame_sum;
      frame_count = g.align->frame_count;
    }
  }
  void store(CrosstalkGate& g) const {
    g.mic_power = mic_power;
    g.sys_power = sys_power;
    g.gain = gain;
    g.hangover_left = hangover_left;
    g.coupling = coupling;
    g.block_mic = block_mic;
    g.block_ref = block_ref;
    g.block_count = block_count;
    if (g.align) {
      g.align->write_index = write_index;
      g.align->delayed_sys_power = delayed_sys_power;
      g.align->mic_frame_sum = mic_frame_sum;
      g.align->sys_frame_sum = sys_frame_sum;
      g.align->frame_count = frame_count;
    }
  }
};

// The end of a coupling block: a block of sustained system sound gives its ratio of microphone to
// reference power, and the coupling becomes the least of the recent ones.
void coupling_update(CrosstalkGate& g, GateRun& r) {
  const bool sounded = r.block_ref > kSoundedPower * static_cast<float>(kCouplingBlock);
  const float ratio = sounded ? r.block_mic / r.block_ref : 0.0f;
  if (sounded && g.last_block_sounded && ratio >= 0.0f) {  // a microphone block that is not a number is not counted
    g.coupling_blocks[g.coupling_next] = std::min(ratio, 1.0f);
    if (++g.coupling_next == kCouplingBlocks) g.coupling_next = 0;
    r.coupling = *std::min_element(g.coupling_blocks.begin(), g.coupling_blocks.end());
  }
  g.last_block_sounded = sounded;
  r.block_mic = r.block_ref = 0.0f;
  r.block_count = 0;
}

inline float gate_sample(CrosstalkGate& g, EchoAlignment* a, GateRun& r, float m, float s) {
  float u = m;
  float delayed_s = 0.0f;
  if (a) {
    u = a->mic_delay[r.write_index];
    delayed_s = a->sys_delay[r.write_index];
    a->mic_delay[r.write_index] = m;
    a->sys_delay[r.write_index] = s;
    if (++r.write_index == kGateDelay) r.write_index = 0;
  }
  r.mic_power = r.mic_power * 0.9975f + u * u * 0.0025f;
  r.sys_power = r.sys_power * 0.9975f + s * s * 0.0025f;
  if (a) {
    r.delayed_sys_power = r.delayed_sys_power * 0.9975f + delayed_s * delayed_s * 0.0025f;
    r.mic_frame_sum += static_cast<double>(u) * u;
    r.sys_frame_sum += static_cast<double>(s) * s;
    if (++r.frame_count == kGateFrame) {
      frame_update(*a, r.sys_power);
      r.mic_frame_sum = r.sys_frame_sum = 0.0;
      r.frame_count = 0;
    }
  }
  float reference = r.sys_power;
  float low = g.margin_ratio, high = g.bargein_ratio;
  if (a) {
    if (a->learned) {
      reference = a->aligned_ref_power;
      if (a->lag < 5) reference = std::max(reference, r.sys_power);
      low = kLowLearned;
      high = kHighLearned;
    } else {
      reference = r.delayed_sys_power;
    }
  }
  const float p = r.mic_power;
  r.block_mic += p;
  r.block_ref += reference;
  if (++r.block_count == kCouplingBlock) coupling_update(g, r);
  reference *= r.coupling;
  float target;
  if (p > high * reference) {
    target = 1.0f;
    r.hangover_left = 0;
  } else if (p <= low * reference) {
    target = g.gated_gain;
    r.hangover_left = g.hangover;
  } else if (r.hangover_left == 0) {
    target = 1.0f;
  } else {
    --r.hangover_left;
    target = g.gated_gain;
  }
  const float rate = target > r.gain ? 0.05f : 0.2f;
  r.gain = r.gain + (target - r.gain) * rate;
  return u * r.gain;
}

}  // namespace

float crosstalk_gate(CrosstalkGate& g, float m, float s) {
  GateRun r(g);
  const float y = gate_sample(g, g.align ? &*g.align : nullptr, r, m, s);
  r.store(g);
  return y;
}

void mix_block(CrosstalkGate& gate, SysVadTracker& tracker, std::span<const float> mic, std::span<const float> system,
               std::span<float> out) {
  GateRun r(gate);
  EchoAlignment* a = gate.align ? &*gate.align : nullptr;
  auto t = tracker.running();
  const std::size_t n = out.size(), nm = mic.size(), ns = system.size();
  for (std::size_t i = 0; i < n; ++i) {
    const float m = i < nm ? mic[i] : 0.0f;
    const float s = i < ns ? system[i] : 0.0f;
    tracker.advance(t, s);
    out[i] = soft_limit(s + gate_sample(gate, a, r, m, s));
  }
  r.store(gate);
  tracker.set_running(t);
}

}  // namespace talvora_offline_lib::capture
