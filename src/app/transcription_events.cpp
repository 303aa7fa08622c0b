/*
 * Turns event structs into ordered JSON objects and hands them to an EventSink on one channel,
 * kTranscriptionEvent. tagged starts an object with its `event` key, the to_json overloads add the
 * members in a fixed order, and put_opt skips absent strings. Job events travel as a variant and
 * are converted through std::visit, while the recording kinds are plain structs with overloads of
 * their own. The emitters log a std::exception from building or sending as a warning, so the work
 * that emitted goes on.
 */
#include "app/transcription_events.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>

#include "app/event_sink.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::app {
namespace {

using Json = nlohmann::ordered_json;

// The channel's warnings keep the target they have always had: they come from job work.
constexpr std::string_view kLogTarget = "talvora_offline_lib::jobs";
constexpr std::string_view kRecordingLogTarget = "talvora_offline_lib::capture";

// Writes the key only when the optional is set; a set but empty string is still written.
void put_opt(Json& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o[std::string(key)] = *v;
}

// Has to run before any other member is set: ordered_json keeps insertion order, and that is what
// puts `event` first.
Json tagged(std::string_view tag) {
  Json o = Json::object();
  o["event"] = tag;
  return o;
}

// One overload per alternative of TranscriptionEvent. std::visit must be able to call this with
// each of them, so an alternative added to the variant without an overload here does not compile.
struct ToJson {
  Json operator()(const event::Progress& e) const {
    Json o = tagged("progress");
    o["stage"] = e.stage;
    o["percent"] = e.percent;
    put_opt(o, "job_id", e.job_id);
    return o;
  }
  Json operator()(const event::DownloadProgress& e) const {
    Json o = tagged("download_progress");
    o["model_id"] = e.model_id;
    o["percent"] = e.percent;
    return o;
  }
  Json operator()(const event::Log& e) const {
    Json o = tagged("log");
    o["level"] = e.level;
    o["message"] = e.message;
    put_opt(o, "job_id", e.job_id);
    return o;
  }
  Json operator()(const event::Done& e) const {
    Json o = tagged("done");
    put_opt(o, "job_id", e.job_id);
    return o;
  }
  Json operator()(const event::Cancelled& e) const {
    Json o = tagged("cancelled");
    put_opt(o, "job_id", e.job_id);
    return o;
  }
  Json operator()(const event::Cancelling& e) const {
    Json o = tagged("cancelling");
    put_opt(o, "job_id", e.job_id);
    return o;
  }
  Json operator()(const event::Error& e) const {
    Json o = tagged("error");
    o["code"] = e.code;
    o["message"] = e.message;
    put_opt(o, "job_id", e.job_id);
    return o;
  }
  Json operator()(const event::Exported& e) const {
    Json o = tagged("exported");
    o["path"] = e.path;
    put_opt(o, "job_id", e.job_id);
    return o;
  }
};

}  // namespace

Json to_json(const TranscriptionEvent& e) { return std::visit(ToJson{}, e); }

std::string serialize(const TranscriptionEvent& e) { return util::json::to_compact(to_json(e)); }

void emit_transcription_event(app::EventSink& sink, TranscriptionEvent e) {
  // to_json is inside the try too, so a failure while building the payload is logged like a
  // failure of the sink.
  try {
    sink.emit(kTranscriptionEvent, to_json(e));
  } catch (const std::exception& ex) {
    TLOG_WARN(kLogTarget, "failed to emit event", {"error", ex.what()});
  } catch (...) {
    TLOG_WARN(kLogTarget, "failed to emit event", {"error", "unknown failure"});
  }
}

Json to_json(const RecordingTick& e) {
  Json o = tagged("recording_tick");
  o["recording_id"] = e.recording_id;
  o["elapsed_ms"] = e.elapsed_ms;
  o["mic_level"] = util::json::widen_f32(e.mic_level);
  o["system_level"] = util::json::widen_f32(e.system_level);
  // Zero is a real value and is written; the key is missing only when the optional is unset.
  if (e.free_bytes_remaining) o["free_bytes_remaining"] = *e.free_bytes_remaining;
  o["system_audio_stalled"] = e.system_audio_stalled;
  return o;
}

Json to_json(const RecordingStopped& e) {
  Json o = tagged("recording_stopped");
  o["recording_id"] = e.recording_id;
  o["outcome"] = e.outcome;
  put_opt(o, "output_path", e.output_path);
  if (e.bytes_written) o["bytes_written"] = *e.bytes_written;
  return o;
}

Json to_json(const RecordingAutoStopped& e) {
  Json o = tagged("recording_auto_stopped");
  o["recording_id"] = e.recording_id;
  o["reason"] = e.reason;
  return o;
}

namespace {

// `kind` only names the event in the warning. The payload's own tag comes from the to_json
// overload chosen by E, so the two strings have to be kept equal by hand.
template <typename E>
void emit_recording_kind(EventSink& sink, std::string_view kind, const E& e) {
  try {
    sink.emit(kTranscriptionEvent, to_json(e));
  } catch (const std::exception& ex) {
    TLOG_WARN(kRecordingLogTarget, fmt::format("emit {}: {}", kind, ex.what()));
  }
}

}  // namespace

void emit_recording_tick(EventSink& sink, const RecordingTick& e) { emit_recording_kind(sink, "recording_tick", e); }

void emit_recording_stopped(EventSink& sink, const RecordingStopped& e) {
  emit_recording_kind(sink, "recording_stopped", e);
}

void emit_recording_auto_stopped(EventSink& sink, std::string recording_id, std::string reason) {
  emit_recording_kind(sink, "recording_auto_stopped", RecordingAutoStopped{std::move(recording_id), std::move(reason)});
}

}  // namespace talvora_offline_lib::app
