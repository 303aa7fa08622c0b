#pragma once
// How a job run talks to the front end while it works (progress, narration, notices on the
// `transcription-event` channel) and the two records that sum up a finished run: the run profile
// stored with the job and the run report handed back to the job run.
//
//   emit_job_progress(*ctx.events, "decode", job.job_id, 0.0);
//   emit_notice(*ctx.events, "Speaker labels are off for this file.", job.job_id);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/run_context.hpp"

namespace talvora_offline_lib::pipeline {

inline constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline";

// One `progress` event (stage "decode", "vad", "diarize", "transcribe" or "ingesting"; percent 0 to
// 100). Never fails, never blocks.
void emit_job_progress(app::EventSink& events, std::string_view stage, const std::optional<std::string>& job_id,
                       double percent);
// Narration: the application log at info level and a `log` event with level "info".
void emit_info(app::EventSink& events, std::string message, const std::optional<std::string>& job_id);
// Something the user should know about the job: the log at warning level and a `log` event with level
// "notice".
void emit_notice(app::EventSink& events, std::string message, const std::optional<std::string>& job_id);

// The run profile as compact JSON: v, duration_s, total_ms, rtf, diarization, model_id, parallel, in
// that order. None when the duration is not positive or the run took 0 ms.
std::optional<std::string> build_pipeline_profile(const jobs::QueuedJob& job, std::uint64_t total_ms,
                                                  double duration_s);

// The success value of a run. The real-time factor is 0 when the duration is not positive; the
// language is "auto" when the job has none.
RunReport build_run_report(const jobs::QueuedJob& job, std::uint64_t total_ms, double duration_s);

}  // namespace talvora_offline_lib::pipeline
