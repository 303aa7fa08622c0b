#include "pipeline/diarization/inline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "jobs/queue.hpp"
#include "pipeline/diarization/progress.hpp"
#include "pipeline/diarization/select.hpp"
#include "pipeline/progress.hpp"

namespace talvora_offline_lib::pipeline::diarization {
namespace {

std::optional<std::uint32_t> speaker_limit(const std::optional<std::uint64_t>& max_speakers) {
  if (!max_speakers) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*max_speakers, std::numeric_limits<std::uint32_t>::max()));
}

bool select_for(RunContext& ctx, const jobs::QueuedJob& job, double duration_s, bool tell_user) {
  if (ctx.paths.select_diarizer) return ctx.paths.select_diarizer(ctx, job.job_id, duration_s, DiarizeShare::Alone);
  return select_diarizer(ctx, job.job_id, duration_s, DiarizeShare::Alone, job.cancel, tell_user);
}

Result<Diarized> run_locked(RunContext& ctx, std::span<const float> samples, const jobs::QueuedJob& job) {
  if (!ctx.diarizer) return err(std::string(kNoBackendError));
  // The lock may be held by another job's diarizer choice; a cancelled job stops waiting for it.
  auto guard = ctx.diarizer->write(job.cancel, util::runtime::kNoDeadline);
  if (!guard) return err("cancelled");
  if (!**guard) return err(std::string(kNoBackendError));
  // The throttle's clock starts once the lock is held, so waiting for the lock shows no progress.
  const DiarizeReport report = diarize_progress_callback(ctx.events, job.job_id, job.cancel);
  DiarizationBackend& backend = ***guard;
  if (ctx.paths.diarize_with_backend)
    return ctx.paths.diarize_with_backend(backend, samples, speaker_limit(job.max_speakers), report);
  return diarize_with_backend(backend, samples, speaker_limit(job.max_speakers), report);
}

}  // namespace

std::optional<Result<Diarized>> diarize_inline(RunContext& ctx, std::span<const float> samples, double duration_s,
                                               const jobs::QueuedJob& job, bool tell_user) {
  if (!select_for(ctx, job, duration_s, tell_user)) return std::nullopt;
  Result<Diarized> diarized = run_locked(ctx, samples, job);
  // A stop asked for by the sink surfaces as the backend's own stop error; the job's cancellation is
  // what the caller must see.
  if (job.cancel.is_cancelled()) return Result<Diarized>(err("cancelled"));
  return diarized;
}

}  // namespace talvora_offline_lib::pipeline::diarization
