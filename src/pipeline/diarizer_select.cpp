/*
 * Sends one notice through the run's events, tagged with the job id, and returns false; no state
 * is kept between calls.
 */
#include "pipeline/diarizer_select.hpp"

#include <fmt/format.h>

#include "pipeline/progress.hpp"

namespace talvora_offline_lib::pipeline {

bool select_diarizer(RunContext& ctx, const std::optional<std::string>& job_id, double /*duration_s*/,
                     DiarizerThreads /*threads*/) {
  emit_notice(*ctx.events, fmt::format("Transcribing without speaker labels: {}", kNoDiarizerInstalled), job_id);
  return false;
}

}  // namespace talvora_offline_lib::pipeline
