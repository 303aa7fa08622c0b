/*
 * Sends a job's progress and messages to the front end as transcription events, and turns its
 * timing into a profile string and a report. Messages go to the application log as well, while
 * progress goes out as an event only. Both summaries take their speed figure from the same helper,
 * so they agree for the same run.
 */
#include "pipeline/progress.hpp"

#include <nlohmann/json.hpp>

#include "app/event_sink.hpp"
#include "app/transcription_events.hpp"
#include "jobs/queue.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

// Processing time over media time, so lower is faster: 30000 ms for 60 s of audio gives 30 / 60 =
// 0.5. The negated test also turns away NaN, which `duration_s <= 0.0` would let through.
double real_time_factor(std::uint64_t total_ms, double duration_s) {
  if (!(duration_s > 0.0)) return 0.0;
  return (static_cast<double>(total_ms) / 1000.0) / duration_s;
}

}  // namespace

void emit_job_progress(app::EventSink& events, std::string_view stage, const std::optional<std::string>& job_id,
                       double percent) {
  app::emit_transcription_event(events, app::event::Progress{.stage = std::string(stage), .percent = percent,
                                                               .job_id = job_id});
}

void emit_info(app::EventSink& events, std::string message, const std::optional<std::string>& job_id) {
  if (job_id) {
    TLOG_INFO(kLogTarget, message, {"job_id", *job_id});
  } else {
    TLOG_INFO(kLogTarget, message);
  }
  // Logging comes first because the message is moved into the event here.
  app::emit_transcription_event(events, app::event::Log{.level = "info", .message = std::move(message),
                                                          .job_id = job_id});
}

// The two sinks use different levels: a warning in the log, "notice" in the event.
void emit_notice(app::EventSink& events, std::string message, const std::optional<std::string>& job_id) {
  if (job_id) {
    TLOG_WARN(kLogTarget, message, {"job_id", *job_id});
  } else {
    TLOG_WARN(kLogTarget, message);
  }
  app::emit_transcription_event(events, app::event::Log{.level = "notice", .message = std::move(message),
                                                          .job_id = job_id});
}

std::optional<std::string> build_pipeline_profile(const jobs::QueuedJob& job, std::uint64_t total_ms,
                                                  double duration_s) {
  if (!(duration_s > 0.0) || total_ms == 0) return std::nullopt;
  // ordered_json keeps the keys as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json profile = {
      {"v", 1},
      {"duration_s", duration_s},
      {"total_ms", total_ms},
      {"rtf", real_time_factor(total_ms, duration_s)},
      {"diarization", job.diarization},
      {"model_id", job.model_id},
      {"parallel", job.parallel},
  };
  return profile.dump();
}

// Unlike the profile, a report is built even for a zero duration or 0 ms.
RunReport build_run_report(const jobs::QueuedJob& job, std::uint64_t total_ms, double duration_s) {
  return RunReport{
      .total_ms = total_ms,
      .duration_s = duration_s,
      .rtf = real_time_factor(total_ms, duration_s),
      .media_path = job.path,
      .model_id = job.model_id,
      .language = job.language.value_or("auto"),
  };
}

}  // namespace talvora_offline_lib::pipeline
