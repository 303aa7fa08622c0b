#pragma once
// The choice of a speaker-diarization backend for a job. No backend is installed in this version,
// so a job that asks for speaker labels is told so once and goes on without them.
#include <optional>
#include <string>

#include "pipeline/run_context.hpp"

namespace talvora_offline_lib::pipeline {

// Why the diarizer could not be made ready.
inline constexpr std::string_view kNoDiarizerInstalled = "no diarizer installed";

// How many of the machine's threads a diarizer may use: 0 a third, 1 half, 2 all but one.
enum class DiarizerThreads { third = 0, half = 1, all_but_one = 2 };

// True when a backend is ready for the job. Otherwise the job gets the notice "Transcribing without
// speaker labels: {cause}" and the caller goes on without speaker turns; never fails the job.
bool select_diarizer(RunContext& ctx, const std::optional<std::string>& job_id, double duration_s,
                     DiarizerThreads threads);

}  // namespace talvora_offline_lib::pipeline
