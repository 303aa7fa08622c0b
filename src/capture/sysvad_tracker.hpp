#pragma once
// The system-speech tracker: a light envelope detector stepped on every system-audio sample of a
// recording, which notes the stretches in which the far side was heard. At the end they go beside
// the media file as recording.sysvad.json (pipeline/sysvad.hpp reads it back), and at every
// checkpoint of the recording before that.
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

  // The running part of the tracker, which a block loop keeps in locals (running, advance, set_running).
  struct Running {
    float envelope = 0.0f;
    std::uint64_t position = 0;
    bool open = false;
    std::uint64_t start = 0, last_above = 0, hangover_left = 0;
  };

  void step(float x) { advance(run_, x); }
  Running running() const { return run_; }
  void set_running(const Running& r) { run_ = r; }
  void advance(Running& r, float x) {
    r.envelope += kAlpha * (std::fabs(x) - r.envelope);
    if (r.open) {
      if (r.envelope > close_) {
        r.last_above = r.position;
        r.hangover_left = hangover_;
      } else if (r.hangover_left > 0) {
        --r.hangover_left;
      } else {
        close_interval(r, r.position);
        r.open = false;
      }
    } else if (r.envelope > open_level_) {
      r.open = true;
      r.start = r.last_above = r.position;
      r.hangover_left = hangover_;
    }
    ++r.position;
  }

  // The intervals in seconds, an interval still open ending after the last sample fed.
  std::vector<std::pair<double, double>> finish() &&;
  // What finish() would give now; the tracker goes on. The recording writes it out as it goes, so a
  // recording whose process died keeps the far side's intervals up to its last checkpoint.
  std::vector<std::pair<double, double>> intervals_so_far() const;

  std::uint64_t hangover() const { return hangover_; }
  std::uint64_t min_on() const { return min_on_; }

 private:
  static constexpr float kAlpha = 0.0031201222f;  // 1 - e^(-1/320)
  void close_interval(const Running& r, std::uint64_t end);

  float open_level_, close_;
  std::uint64_t hangover_, min_on_;
  Running run_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals_;
};

// Reads TALVORA_SYSVAD_OPEN_RMS, _CLOSE_RMS, _HANGOVER_MS and _MIN_ON_MS (no range check).
SysVadTracker sysvad_config();

// The hangover setting in seconds (0.25 unset).
double sysvad_hangover_secs();

// Writes recording.sysvad.json (version 1, 16 kHz) atomically. Errors: "write sysvad {path}: {cause}".
Status write_sysvad_intervals(const std::filesystem::path& path, const std::vector<std::pair<double, double>>& intervals);

// The side-car kept up to date while a recording runs: `update` rewrites it (atomically) when the
// tracker's intervals changed since the last write. Failures are logged only: the recording goes on.
class SysVadCheckpoint {
 public:
  explicit SysVadCheckpoint(std::filesystem::path path) : path_(std::move(path)) {}
  void update(const SysVadTracker& tracker);

 private:
  std::filesystem::path path_;
  std::vector<std::pair<double, double>> written_;
  bool any_ = false;
};

}  // namespace talvora_offline_lib::capture
