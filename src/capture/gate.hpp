#pragma once
// The crosstalk gate: attenuates the microphone while its power is explained by the system audio
// (the far side coming back through the loudspeakers) and lets it through when the local speaker is
// clearly louder than the echo. By default it first learns the echo lag and compares against the
// system power at that lag (the microphone then comes out 100 ms late). The echo is the system power
// times the coupling: how loud the loudspeakers come back in the microphone, measured as the least
// ratio of microphone to system power over the recent 100 ms blocks of sustained system sound. The
// local speaker only ever adds to that ratio and pauses now and then, so talking over the far side
// does not raise it; a microphone that does not hear the loudspeakers at all (a headset) stays open
// for its speaker while the far side talks. Until a block has been measured the coupling is 1, and
// it never counts for more than 1.
//
//   CrosstalkGate gate = crosstalk_gate_config();
//   float g = crosstalk_gate(gate, mic, system);
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace talvora_offline_lib::capture {

inline constexpr std::size_t kGateDelay = 1600;  // 100 ms at 16 kHz
inline constexpr std::size_t kGateFrame = 160;   // 10 ms
inline constexpr std::size_t kGateLags = 61;
inline constexpr std::size_t kCouplingBlock = 1600;  // 100 ms
inline constexpr std::size_t kCouplingBlocks = 32;   // the blocks the coupling is the least of

struct EchoAlignment {
  bool learned = false;
  std::size_t lag = 0;
  std::vector<float> mic_delay = std::vector<float>(kGateDelay, 0.0f);
  std::vector<float> sys_delay = std::vector<float>(kGateDelay, 0.0f);
  std::size_t write_index = 0;
  float delayed_sys_power = 0.0f;
  double mic_frame_sum = 0.0;
  double sys_frame_sum = 0.0;
  std::size_t frame_count = 0;
  double prev_mic_db = 0.0;
  double prev_sys_db = 0.0;
  bool has_prev = false;
  std::array<double, kGateLags> sys_onsets{};
  std::array<float, kGateLags + 2> sys_power_history{};
  std::array<double, kGateLags> corr{};
  double mic_onset_energy = 0.0;
  double sys_onset_energy = 0.0;
  std::uint32_t mic_onset_frames = 0;
  std::uint32_t sys_onset_frames = 0;
  float aligned_ref_power = 0.0f;
};

constexpr std::array<float, kCouplingBlocks> unmeasured_coupling_blocks() {
  std::array<float, kCouplingBlocks> a{};
  a.fill(1.0f);
  return a;
}

struct CrosstalkGate {
  float margin_ratio = 0.0f;
  float bargein_ratio = 0.0f;
  float gated_gain = 0.001f;
  std::uint32_t hangover = 4000;
  float mic_power = 0.0f;
  float sys_power = 0.0f;
  std::uint32_t hangover_left = 0;
  float gain = 0.001f;
  // The echo coupling (power ratio, at most 1) and what it is measured from.
  float coupling = 1.0f;
  std::array<float, kCouplingBlocks> coupling_blocks = unmeasured_coupling_blocks();
  std::size_t coupling_next = 0;
  float block_mic = 0.0f, block_ref = 0.0f;
  std::uint32_t block_count = 0;
  bool last_block_sounded = false;
  std::optional<EchoAlignment> align;
};

// Reads TALVORA_CROSSTALK_MARGIN_DB, _HANGOVER_MS, _GATED_GAIN_DB, _BARGEIN_DB and _ALIGN once.
CrosstalkGate crosstalk_gate_config();

// The gated microphone sample (with alignment on: the microphone sample of 1600 calls earlier).
float crosstalk_gate(CrosstalkGate& gate, float mic, float system);

}  // namespace talvora_offline_lib::capture
