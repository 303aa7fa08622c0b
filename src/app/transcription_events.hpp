#pragma once
// The `transcription-event` channel: job progress, job log lines, the end of a job, finished
// exports, model-download progress and the recording ticker. Every payload is one object whose
// first key `event` names its kind; absent optional keys are left out, never written as null.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talvora_offline_lib::app {

class EventSink;

inline constexpr std::string_view kTranscriptionEvent = "transcription-event";

namespace event {
struct Progress {
  std::string stage;
  double percent = 0.0;
  std::optional<std::string> job_id;
};
struct DownloadProgress {
  std::string model_id;
  double percent = 0.0;
};
struct Log {
  std::string level;
  std::string message;
  std::optional<std::string> job_id;
};
struct Done {
  std::optional<std::string> job_id;
};
struct Cancelled {
  std::optional<std::string> job_id;
};
// A cancel reached a running job: it stops within about a second and then sends Cancelled.
struct Cancelling {
  std::optional<std::string> job_id;
};
struct Error {
  std::string code;
  std::string message;
  std::optional<std::string> job_id;
};
struct Exported {
  std::string path;
  std::optional<std::string> job_id;
};
}  // namespace event

using TranscriptionEvent = std::variant<event::Progress, event::DownloadProgress, event::Log, event::Done,
                                        event::Cancelled, event::Error, event::Exported, event::Cancelling>;

nlohmann::ordered_json to_json(const TranscriptionEvent& e);
// The compact payload text, as the front end receives it.
std::string serialize(const TranscriptionEvent& e);

// Sends the event to every window. A failing sink is logged ("failed to emit event: {}") and
// otherwise ignored: the work that emitted goes on.
void emit_transcription_event(app::EventSink& sink, TranscriptionEvent e);

// The recording kinds share the channel and its format; recording capture emits them itself.
struct RecordingTick {
  std::string recording_id;
  std::uint64_t elapsed_ms = 0;
  float mic_level = 0.0f;
  float system_level = 0.0f;
  std::optional<std::uint64_t> free_bytes_remaining;
  bool system_audio_stalled = false;
};
struct RecordingStopped {
  std::string recording_id;
  std::string outcome;  // "stopped" or "cancelled"
  std::optional<std::string> output_path;
  std::optional<std::uint64_t> bytes_written;
};
struct RecordingAutoStopped {
  std::string recording_id;
  std::string reason;
};

nlohmann::ordered_json to_json(const RecordingTick& e);
nlohmann::ordered_json to_json(const RecordingStopped& e);
nlohmann::ordered_json to_json(const RecordingAutoStopped& e);

// Emitters of the recording kinds; a failing sink is logged ("emit recording_tick: {}",
// "emit recording_stopped: {}", "emit recording_auto_stopped: {}") and otherwise ignored.
void emit_recording_tick(EventSink& sink, const RecordingTick& e);
void emit_recording_stopped(EventSink& sink, const RecordingStopped& e);
void emit_recording_auto_stopped(EventSink& sink, std::string recording_id, std::string reason);

}  // namespace talvora_offline_lib::app
