#pragma once
// What one transcription run works with, and the steps the pipeline's paths hand to one another.
//
// The queue worker builds one RunContext for its whole life and passes it to every job run. The
// paths (sequential, meeting) produce segments; the finishing step punctuates and stores them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/segments.hpp"
#include "jobs/job_options.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/run_error.hpp"
#include "pipeline/vad.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib {
namespace app {
class EventSink;
}
namespace db {
class DbState;
}
namespace settings {
class SettingsState;
}
namespace jobs {
struct QueuedJob;
class JobQueue;
}
namespace platform {
class Notifier;
}
namespace pipeline::stt {
class SttState;
}
namespace pipeline::diarization {
struct DiarizationBackend;
struct Diarized;
enum class DiarizeShare;
}
namespace util::runtime {
template <typename T>
class RwLock;
}

namespace compute {
class ComputeGate;
}  // namespace compute
namespace pipeline {

struct RunContext;
using RunClock = std::chrono::steady_clock;

// What an audio path hands to the finishing step.
struct [[nodiscard]] PathResult {
  std::vector<db::Segment> segments;
  std::vector<std::string> speakers;  // speaker keys, in order
  std::string language;               // detected language code ("" when none)
};

// The success value of a run: only success or failure matters to the job run; the numbers are logged.
struct [[nodiscard]] RunReport {
  std::uint64_t total_ms = 0;
  double duration_s = 0.0;
  double rtf = 0.0;
  std::string media_path;
  std::string model_id;
  std::string language;  // "auto" when the job has none
};

class AfterJob;
class PendingMeetingNotifications;

// The steps of a run that live in their own modules, as the job run calls them. The worker fills them
// with the real ones (real_pipeline_paths, pipeline_paths.cpp); tests put their own in.
struct PipelinePaths {
  std::function<Result<DecodedAudio>(const std::filesystem::path&, const util::runtime::CancellationToken&)> decode;
  std::function<RunResult<PathResult>(RunContext&, const std::vector<float>&, double, jobs::QueuedJob&,
                                      std::string_view, bool)>
      sequential;
  std::function<RunResult<RunReport>(RunContext&, jobs::QueuedJob&, RunClock::time_point, const std::filesystem::path&)>
      meeting;
  // The whole run of a job with the parallel flag (parallel_path.hpp), as the job run sees it.
  std::function<RunResult<RunReport>(RunContext&, jobs::QueuedJob&)> parallel;
  std::function<std::vector<db::Segment>(std::vector<db::Segment>, jobs::ParagraphStyle)> reflow;
  // The diarizer choice and the diarization run of the sequential and meeting paths
  // (diarization/select.hpp, diarization/arm.hpp), which tests replace to script speaker turns.
  std::function<bool(RunContext&, const std::optional<std::string>&, double, diarization::DiarizeShare)>
      select_diarizer;
  std::function<Result<diarization::Diarized>(diarization::DiarizationBackend&, std::span<const float>,
                                              std::optional<std::uint32_t>, const std::function<bool(double)>&)>
      diarize_with_backend;
};

struct RunContext {
  std::shared_ptr<app::EventSink> events;
  std::shared_ptr<stt::SttState> stt;
  std::shared_ptr<VadSlot> vad;
  // The process-wide diarizer slot (pipeline::diarization::DiarizerSlot); empty until a job loads one.
  std::shared_ptr<util::runtime::RwLock<std::optional<diarization::DiarizationBackend>>> diarizer;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<settings::SettingsState> settings;
  // The application data folder: the models folder lies below it.
  std::filesystem::path data_dir;

  // ---- used by the worker and the job run
  // The queue the worker takes from: tells whether a running job's row was deleted under it.
  std::shared_ptr<jobs::JobQueue> queue;
  // The one permit of heavy model work; the worker holds it for each job.
  std::shared_ptr<compute::ComputeGate> gate;
  // Meeting jobs whose end shows a system notification; none: no notification.
  std::shared_ptr<PendingMeetingNotifications> meeting_notifications;
  std::shared_ptr<platform::Notifier> notifier;
  // The later subsystems' hooks (language-model release, embedding, playback copy, follow-up).
  std::shared_ptr<AfterJob> after_job;
  // Free memory in MiB for the low-memory model choice; empty: the running machine's.
  std::function<std::uint64_t()> available_memory_mib;
  PipelinePaths paths;
};

// ---- steps shared by the paths (each defined in its own file of this folder)

// decode.hpp: decode_with_cancel, the media decoded to 16 kHz mono floats, raced against the job's
// token; "cancelled" when the token fired first, else the decode error's text.

// sequential_path.cpp: VAD, chunking, recognition chunk by chunk, post-processing, fusion and
// segment assembly for one decoded recording. `source` is the segment source label ("mixed",
// "local" or "remote"). Cancelled when the job's token fired; nothing written when the Parakeet model
// recognised no words in speech.
RunResult<PathResult> run_sequential_path(RunContext& ctx, const std::vector<float>& samples, double duration_s,
                                          jobs::QueuedJob& job, std::string_view source, bool diarize);

// meeting_path.cpp: the dual-stream path for a recording with a `.sysvad.json` side-car. Ends with
// finish_transcript like the other paths.
RunResult<RunReport> run_meeting_path(RunContext& ctx, jobs::QueuedJob& job, RunClock::time_point started,
                                      const std::filesystem::path& sidecar);

// finish.cpp: terminal punctuation, then the result transaction (speakers, segments, detected
// language, done mark) in one database transaction. Cancelled when the token already fired.
RunStatus finish_transcript(RunContext& ctx, const jobs::QueuedJob& job, std::vector<db::Segment> segments,
                            const std::vector<std::string>& speakers, std::optional<std::string> language,
                            std::optional<std::string> profile_json, double duration_s);

}  // namespace pipeline
}  // namespace talvora_offline_lib
