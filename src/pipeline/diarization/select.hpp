#pragma once
// The choice and loading of a job's speaker-diarization backend into the process-wide slot.
#include <optional>
#include <string>

#include "pipeline/diarization/backend.hpp"
#include "pipeline/run_context.hpp"

namespace talvora_offline_lib::pipeline::diarization {

// True when a backend is ready in ctx.diarizer for the job. Otherwise the job gets the notice
// "Transcribing without speaker labels: {cause}" and the caller goes on without speaker turns;
// never fails the job.
bool select_diarizer(RunContext& ctx, const std::optional<std::string>& job_id, double duration_s,
                     DiarizeShare share);

}  // namespace talvora_offline_lib::pipeline::diarization
