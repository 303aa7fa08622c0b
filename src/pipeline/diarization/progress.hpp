#pragma once
// Progress sinks of a diarization run. Both throttle to one event per 200 ms and answer "go on"
// unless the job was cancelled, which they check on every call, throttled or not.
//
//   DiarizeProgress sink(share, cancel);                  // the parallel arm: the combined figure
//   report_diarize_progress(sink, 42.0);
//   DiarizeReport r = diarize_progress_callback(events, job_id, cancel);  // inline: stage "diarize"
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/diarization/backend.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
class EventSink;
}
namespace talvora_offline_lib::pipeline {
struct ProgressShare;
}

namespace talvora_offline_lib::pipeline::diarization {

inline constexpr std::chrono::milliseconds kDiarizeProgressInterval{200};

using DiarizeClock = std::function<std::chrono::steady_clock::time_point()>;

// The arm's sink: writes the diarize share of the job's progress record.
struct DiarizeProgress {
  DiarizeProgress(std::shared_ptr<ProgressShare> progress, util::runtime::CancellationToken cancel,
                  DiarizeClock clock = {});
  std::shared_ptr<ProgressShare> progress;
  util::runtime::CancellationToken cancel;
  DiarizeClock clock;  // empty: the steady clock
  std::chrono::steady_clock::time_point last_emission;  // starts when the sink is made
};

// When 200 ms have passed since the last emission: stores ⌊clamp(percent, 0, 99) × 100⌋ as the
// diarize percent and emits the combined progress event. Answers false once the job is cancelled.
bool report_diarize_progress(DiarizeProgress& sink, double percent);

// The sink of the sequential and meeting paths: emits stage "diarize" with the percent capped at 99
// (the first report always goes out, later ones 200 ms after the previous report). Answers false
// once the job is cancelled. Never fails.
DiarizeReport diarize_progress_callback(std::shared_ptr<app::EventSink> events, std::optional<std::string> job_id,
                                        util::runtime::CancellationToken cancel, DiarizeClock clock = {});

}  // namespace talvora_offline_lib::pipeline::diarization
