#pragma once
// The system-speech tracker: a light envelope detector stepped on every system-audio sample of a
// recording, which notes the stretches in which the far side was heard. At the end they go beside
// the media file as recording.sysvad.json (pipeline/sysvad.hpp reads it back).
//
//   SysVadTracker t = sysvad_config();
//   for (float s : system) t.step(s);
//   TRY(write_sysvad_intervals(sysvad_sidecar_path(wav), std::move(t).finish()));
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::capture {

class SysVadTracker {
 public:
  SysVadTracker(float open_level, float close_level, std::uint64_t hangover, std::uint64_t min_on);

  void step(float x) {
    envelope_ += kAlpha * (std::fabs(x) - envelope_);
    if (open_) {
      if (envelope_ > close_) {
        last_above_ = position_;
        hangover_left_ = hangover_;
      } else if (hangover_left_ > 0) {
        --hangover_left_;
      } else {
        close_interval(position_);
        open_ = false;
      }
    } else if (envelope_ > open_level_) {
      open_ = true;
      start_ = last_above_ = position_;
      hangover_left_ = hangover_;
    }
    ++position_;
  }

  // The intervals in seconds, an interval still open ending after the last sample fed.
  std::vector<std::pair<double, double>> finish() &&;

  std::uint64_t hangover() const { return hangover_; }
  std::uint64_t min_on() const { return min_on_; }

 private:
  static constexpr float kAlpha = 0.0031201222f;  // 1 - e^(-1/320)
  void close_interval(std::uint64_t end);

  float open_level_, close_;
  float envelope_ = 0.0f;
  std::uint64_t hangover_, min_on_;
  std::uint64_t position_ = 0;
  bool open_ = false;
  std::uint64_t start_ = 0, last_above_ = 0, hangover_left_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals_;
};

// Reads TALVORA_SYSVAD_OPEN_RMS, _CLOSE_RMS, _HANGOVER_MS and _MIN_ON_MS (no range check).
SysVadTracker sysvad_config();

// The hangover setting in seconds (0.25 unset).
double sysvad_hangover_secs();

// Writes recording.sysvad.json (version 1, 16 kHz) atomically. Errors: "write sysvad {path}: {cause}".
Status write_sysvad_intervals(const std::filesystem::path& path, const std::vector<std::pair<double, double>>& intervals);

}  // namespace talvora_offline_lib::capture
