/*
 * Turns the run that `advance` steps sample by sample into a list of intervals and writes it as a
 * side-car file. Positions stay whole samples until `finish` divides them by 16000, so 8000
 * becomes 0.5 s. Checkpoints go through the same `finish`, on a copy, so interim and final lists
 * follow the same rules.
 */
#include "capture/sysvad_tracker.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <limits>
#include <string>

#include "pipeline/sysvad.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::capture {
namespace {

constexpr std::string_view kSysVadLogTarget = "talvora_offline_lib::capture";

std::optional<double> env_double(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(raw, &end);
  // Text left over after the number, as in "250ms", rejects the whole setting, and the caller's
  // default applies.
  if (*end != '\0') return std::nullopt;
  return v;
}

// Saturating conversion: negative or NaN gives 0.
std::uint64_t to_samples(double v) {
  if (!(v > 0.0)) return 0;
  // As a double the limit rounds up to 2^64, and casting a value that large is undefined, so it
  // must be caught first.
  if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

SysVadTracker::SysVadTracker(float open_level, float close_level, std::uint64_t hangover, std::uint64_t min_on)
    : open_level_(open_level), close_(close_level), hangover_(hangover), min_on_(min_on) {}

// The minimum is tested against the stretch up to the last loud sample, without the hangover,
// though the stored interval includes it. With hangover 4000 and minimum 2400, a run loud from
// 1000 to 2999 closes at 7000 but counts as 2000 samples and is dropped.
void SysVadTracker::close_interval(const Running& r, std::uint64_t end) {
  const std::uint64_t length = r.last_above >= r.start ? r.last_above - r.start + 1 : 1;
  if (length >= min_on_) intervals_.emplace_back(r.start, end);
}

std::vector<std::pair<double, double>> SysVadTracker::finish() && {
  if (run_.open) close_interval(run_, run_.position);
  run_.open = false;
  std::vector<std::pair<double, double>> out;
  out.reserve(intervals_.size());
  for (auto [s, e] : intervals_) out.emplace_back(static_cast<double>(s) / 16000.0, static_cast<double>(e) / 16000.0);
  return out;
}

std::vector<std::pair<double, double>> SysVadTracker::intervals_so_far() const {
  SysVadTracker copy = *this;
  return std::move(copy).finish();
}

void SysVadCheckpoint::update(const SysVadTracker& tracker) {
  auto now = tracker.intervals_so_far();
  // `any_` makes the first update write a file even when there are no intervals yet.
  if (any_ && now == written_) return;
  if (auto st = write_sysvad_intervals(path_, now); !st) {
    TLOG_WARN(kSysVadLogTarget, "sysvad checkpoint not written", {"path", path_.string()}, {"error", st.error()});
    return;
  }
  // Remembered only after a successful write, so a failed one is tried again at the next update.
  written_ = std::move(now);
  any_ = true;
}

double sysvad_hangover_secs() { return env_double("TALVORA_SYSVAD_HANGOVER_MS").value_or(250.0) / 1000.0; }

SysVadTracker sysvad_config() {
  float open_level = 0.01f, close_level = 0.006f;
  if (auto v = env_double("TALVORA_SYSVAD_OPEN_RMS")) open_level = static_cast<float>(*v);
  if (auto v = env_double("TALVORA_SYSVAD_CLOSE_RMS")) close_level = static_cast<float>(*v);
  const double hangover_s = sysvad_hangover_secs();
  const double min_on_ms = env_double("TALVORA_SYSVAD_MIN_ON_MS").value_or(150.0);
  return SysVadTracker(open_level, close_level, to_samples(hangover_s * 1000.0 / 1000.0 * 16000.0),
                       to_samples(min_on_ms / 1000.0 * 16000.0));
}

Status write_sysvad_intervals(const std::filesystem::path& path, const std::vector<std::pair<double, double>>& intervals) {
  pipeline::SysVadFile file;
  file.version = 1;
  file.sample_rate = 16000;
  for (auto [s, e] : intervals) file.intervals.push_back({s, e});
  return pipeline::write_sysvad_file(path, file);
}

}  // namespace talvora_offline_lib::capture
