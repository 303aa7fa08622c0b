#pragma once
// Diarization of one recording inside the sequential and meeting paths, which diarize before (or
// after) recognition rather than beside it: the diarizer choice for a job diarized alone, then the
// run under the slot's write lock with "diarize" progress at most every 200 ms, capped at 99.
//
//   emit_job_progress(*ctx.events, "diarize", job.job_id, 0.0);
//   auto diarized = diarize_inline(ctx, samples, duration_s, job);
//   if (!diarized) ...                      // no backend: the user was told; go on without speakers
//   Diarized d = TRY(std::move(*diarized));  // "cancelled", or the backend's error
//   emit_job_progress(*ctx.events, "diarize", job.job_id, 100.0);
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/diarization/arm.hpp"
#include "pipeline/run_context.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pipeline::diarization {

// Chooses the job's backend (select_diarizer with the share Alone and `duration_s`) and, when one is
// ready, runs diarize_with_backend over `samples` with the job's max_speakers while holding the slot's
// write lock. None when no backend could be made ready (select_diarizer has told the user). Errors:
// "cancelled" when the job's token fired by the end of the run, whatever the run gave; else the run's
// own error, or kNoBackendError (arm.hpp) when the slot holds no backend after all.
// ctx.paths.select_diarizer and ctx.paths.diarize_with_backend replace the two steps when set.
// `tell_user` false: a missing backend is not announced (select_diarizer).
std::optional<Result<Diarized>> diarize_inline(RunContext& ctx, std::span<const float> samples, double duration_s,
                                               const jobs::QueuedJob& job, bool tell_user = true);

}  // namespace talvora_offline_lib::pipeline::diarization
