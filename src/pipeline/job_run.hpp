#pragma once
// One queued job from the moment the worker takes it to its user-visible end: the model adapted to
// the memory free right now, the pipeline run, one retry with a whisper model when the Parakeet model
// wrote nothing, and the outcome settled (job row, follow-up work, notification, final event).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/run_context.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pipeline {

// The text of a Parakeet run that produced no words at all (segments.hpp's kNothingWrittenReason).
inline constexpr std::string_view kParakeetWroteNothing = "Vizudavo Vurer wrote nothing for this recording";
inline constexpr std::string_view kMeetingReadyTitle = "Meeting transcript is ready";

// Meeting jobs waiting for their "ready" notification: job id -> the notification's body. Meeting
// ingest adds an entry when it queues a meeting job; the job run takes it when the job ends.
class PendingMeetingNotifications {
 public:
  void insert(std::string job_id, std::string text);
  std::optional<std::string> take(std::string_view job_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> pending_;
};

// Whether a speech model's files fit into `available_mib` of free memory with 2 GiB to spare. An
// available figure of 0 (unknown) always fits. Models outside the catalog never fit.
bool model_fits_memory(std::string_view model_id, std::uint64_t available_mib);

// Swaps the job's model for the first lighter installed one that fits when its own does not fit.
// Only parakeet-ultra, whisper-large-v3-turbo and whisper-medium are ever replaced; a replacement is
// logged and announced with a `log` event of level "warn". The job row is not touched.
void downgrade_model_for_memory(RunContext& ctx, jobs::QueuedJob& job, std::uint64_t available_mib);

// Runs the job and reports every outcome itself. `shutdown` tells a stop of the application from a
// user's cancel: a run stopped by it is recorded as interrupted, not cancelled.
void run_job(RunContext& ctx, jobs::QueuedJob job,
             const util::runtime::CancellationToken& shutdown = util::runtime::CancellationToken::never());

}  // namespace talvora_offline_lib::pipeline
