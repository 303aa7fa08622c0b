#include "pipeline/diarization/select.hpp"

#include <fmt/format.h>

#include "pipeline/progress.hpp"

namespace talvora_offline_lib::pipeline::diarization {

bool select_diarizer(RunContext& ctx, const std::optional<std::string>& job_id, double /*duration_s*/,
                     DiarizeShare /*share*/) {
  emit_notice(*ctx.events, fmt::format("Transcribing without speaker labels: {}", "no diarizer installed"), job_id);
  return false;
}

}  // namespace talvora_offline_lib::pipeline::diarization
