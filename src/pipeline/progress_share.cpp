/*
 * Reads both arms' counters and reports one percentage for them, doing nothing without an event
 * sink.
 */
#include "pipeline/progress_share.hpp"

#include <algorithm>

#include "pipeline/progress.hpp"

namespace talvora_offline_lib::pipeline {

void emit_combined_progress(const ProgressShare& share) {
  if (!share.events) return;
  const double t = share.transcribe.load(std::memory_order_relaxed) / 100.0;
  const double d = share.diarize.load(std::memory_order_relaxed) / 100.0;
  if (!share.diarizing.load(std::memory_order_relaxed)) {
    emit_job_progress(*share.events, "transcribe", share.job_id, t);
  } else if (t >= 100.0 && d < 100.0) {
    // With transcribe at 10000 and diarize at 6000 this reports "diarize" 60; with 8000 and 3000
    // the branch below reports "transcribe" 30.
    emit_job_progress(*share.events, "diarize", share.job_id, d);
  } else {
    emit_job_progress(*share.events, "transcribe", share.job_id, std::min(t, d));
  }
}

}  // namespace talvora_offline_lib::pipeline
