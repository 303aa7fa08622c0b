#include "capture/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "util/log.hpp"

namespace talvora_offline_lib::capture {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::capture::gate";
constexpr float kLowLearned = 3.9810719f;    // 6 dB
constexpr float kHighLearned = 15.848933f;   // 12 dB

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

float crosstalk_gate(CrosstalkGate& g, float m, float s) {
  float u = m;
  float delayed_s = 0.0f;
  if (g.align) {
    EchoAlignment& a = *g.align;
    u = a.mic_delay[a.write_index];
    delayed_s = a.sys_delay[a.write_index];
    a.mic_delay[a.write_index] = m;
    a.sys_delay[a.write_index] = s;
    a.write_index = (a.write_index + 1) % kGateDelay;
  }
  g.mic_power = g.mic_power * 0.9975f + u * u * 0.0025f;
  g.sys_power = g.sys_power * 0.9975f + s * s * 0.0025f;
  if (g.align) {
    EchoAlignment& a = *g.align;
    a.delayed_sys_power = a.delayed_sys_power * 0.9975f + delayed_s * delayed_s * 0.0025f;
    a.mic_frame_sum += static_cast<double>(u) * u;
    a.sys_frame_sum += static_cast<double>(s) * s;
    if (++a.frame_count == kGateFrame) {
      frame_update(a, g.sys_power);
      a.mic_frame_sum = a.sys_frame_sum = 0.0;
      a.frame_count = 0;
    }
  }
  float reference = g.sys_power;
  float low = g.margin_ratio, high = g.bargein_ratio;
  if (g.align) {
    if (g.align->learned) {
      reference = g.align->aligned_ref_power;
      if (g.align->lag < 5) reference = std::max(reference, g.sys_power);
      low = kLowLearned;
      high = kHighLearned;
    } else {
      reference = g.align->delayed_sys_power;
    }
  }
  float target;
  const float p = g.mic_power;
  if (p > high * reference) {
    target = 1.0f;
    g.hangover_left = 0;
  } else if (p <= low * reference) {
    target = g.gated_gain;
    g.hangover_left = g.hangover;
  } else if (g.hangover_left == 0) {
    target = 1.0f;
  } else {
    --g.hangover_left;
    target = g.gated_gain;
  }
  const float rate = target > g.gain ? 0.05f : 0.2f;
  g.gain = g.gain + (target - g.gain) * rate;
  return u * g.gain;
}

}  // namespace talvora_offline_lib::capture
