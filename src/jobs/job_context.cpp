/*
 * Handles absent context members: a null `resources` selects the default probe, and without a sink
 * the event is dropped.
 */
#include "jobs/job_context.hpp"

#include "jobs/resources.hpp"

namespace talvora_offline_lib::jobs {

ResourceProbe& JobContext::resource_probe() const { return resources ? *resources : default_resource_probe(); }

void emit(const JobContext& ctx, app::TranscriptionEvent e) {
  if (ctx.events) app::emit_transcription_event(*ctx.events, std::move(e));
}

}  // namespace talvora_offline_lib::jobs
