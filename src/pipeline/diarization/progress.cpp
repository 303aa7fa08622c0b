/*
 * Passes a diarization run's percentages on to the job's listeners and tells the run whether to
 * continue. One route stores the figure in a shared record and emits the combined event; the other
 * emits a stage event directly. Both read time through one helper, so a supplied clock drives
 * either throttle.
 */
#include "pipeline/diarization/progress.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/progress.hpp"
#include "pipeline/progress_share.hpp"

namespace talvora_offline_lib::pipeline::diarization {

namespace {

std::chrono::steady_clock::time_point now_of(const DiarizeClock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace

// `last_emission` reads the member `clock`, as `clock_` has been moved from by then; `clock` must
// therefore stay declared before it.
DiarizeProgress::DiarizeProgress(std::shared_ptr<ProgressShare> progress_, util::runtime::CancellationToken cancel_,
                                 DiarizeClock clock_)
    : progress(std::move(progress_)), cancel(std::move(cancel_)), clock(std::move(clock_)),
      last_emission(now_of(clock)) {}

bool report_diarize_progress(DiarizeProgress& sink, double percent) {
  const auto now = now_of(sink.clock);
  // With a sink made at 0 ms, reports at 150, 200 and 390 ms emit only the second; skipped figures
  // are not kept.
  if (now - sink.last_emission >= kDiarizeProgressInterval) {
    sink.last_emission = now;
    // NaN takes the floor: a broken figure shows as no progress rather than as done.
    const double clamped = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 99.0);
    sink.progress->diarize.store(static_cast<std::uint32_t>(std::floor(clamped * 100.0)), std::memory_order_relaxed);
    emit_combined_progress(*sink.progress);
  }
  return !sink.cancel.is_cancelled();
}

DiarizeReport diarize_progress_callback(std::shared_ptr<app::EventSink> events, std::optional<std::string> job_id,
                                        util::runtime::CancellationToken cancel, DiarizeClock clock) {
  struct State {
    std::optional<std::chrono::steady_clock::time_point> last;
  };
  // Shared, so copies of the callback keep one throttle between them.
  auto state = std::make_shared<State>();
  return [events = std::move(events), job_id = std::move(job_id), cancel = std::move(cancel), clock = std::move(clock),
          state](double percent) {
    const auto now = now_of(clock);
    if (events && (!state->last || now - *state->last >= kDiarizeProgressInterval)) {
      state->last = now;
      emit_job_progress(*events, "diarize", job_id, std::min(percent, 99.0));
    }
    return !cancel.is_cancelled();
  };
}

}  // namespace talvora_offline_lib::pipeline::diarization
