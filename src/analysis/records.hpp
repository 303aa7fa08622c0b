#pragma once
// The job's analysis row (`llm_analysis`) and the suggestion records kept in it: the pending
// corrections, the speaker envelope (the speakers as the run saw them, and the pending name
// suggestions) and the dismissed originals. Readers here are lenient: an element that cannot be read
// is skipped for display, and the rewrite helpers keep such elements exactly as stored, so one bad
// element never costs the user the others.
//
// Functions taking a connection run with the DbState lock held and open no transaction.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::analysis {

inline constexpr std::string_view kLogTarget = "talvora_offline_lib::analysis";

enum class AnalysisStatus { idle, running, stale, completed };

// "running", "stale" and "completed" (exact case) give those; anything else is idle.
AnalysisStatus parse_analysis_status(std::string_view text);
std::string_view status_text(AnalysisStatus status);

struct LlmAnalysisRow {
  std::string job_id;
  std::optional<std::int64_t> last_run_at;  // whole seconds
  std::optional<std::vector<std::uint8_t>> last_snapshot_hash;
  std::string pending_vocab_json;
  std::string pending_speakers_json;
  std::string dismissed_terms_json;
  AnalysisStatus status = AnalysisStatus::idle;
};

// The job's row, or none. Error: "get llm_analysis: {cause}" (also for a column of another type,
// such as a text in last_snapshot_hash).
Result<std::optional<LlmAnalysisRow>> get_llm_analysis(db::Conn& conn, std::string_view job_id);

// Errors: "set llm_analysis idle: {}", "set pending_speakers_json: {}", "set pending_vocab_json: {}",
// "set dismissed_terms_json: {}". Changed-row counts are not looked at.
Status set_analysis_idle(db::Conn& conn, std::string_view job_id);
Status set_pending_speakers_json(db::Conn& conn, std::string_view job_id, std::string_view text);
Status set_pending_vocab_json(db::Conn& conn, std::string_view job_id, std::string_view text);
Status set_dismissed_terms_json(db::Conn& conn, std::string_view job_id, std::string_view text);

// Start-up: a run cannot survive the process, so every `running` row becomes `idle`. Gives the
// number of rows reset. Error: "reset stale llm_analysis: {}".
Result<std::int64_t> reset_stale_running(db::Conn& conn);

struct TextCorrection {
  std::string original;
  std::string correction;
  std::int64_t example_segment_id = 0;
  std::int64_t segment_edit_version = 0;
  std::string example_excerpt;
  float confidence = 0.0F;
  bool operator==(const TextCorrection&) const = default;
};

struct SpeakerLabelSuggestion {
  std::string speaker_key;
  std::string proposed_name;
  std::int64_t evidence_segment_id = 0;
  std::int64_t segment_edit_version = 0;
  std::string evidence_excerpt;
  float confidence = 0.0F;
  bool operator==(const SpeakerLabelSuggestion&) const = default;
};

struct SpeakerSnap {
  std::string speaker_key;
  std::string display_name;
  bool operator==(const SpeakerSnap&) const = default;
};

struct PersistedSpeakers {
  std::vector<SpeakerSnap> snapshot;
  std::vector<SpeakerLabelSuggestion> suggestions;
};

// Strict record readers (object or array form; the excerpt may be absent).
Status decode_json(const util::json::Value& v, TextCorrection& out);
Status decode_json(const util::json::Value& v, SpeakerLabelSuggestion& out);
Status decode_json(const util::json::Value& v, SpeakerSnap& out);

nlohmann::ordered_json to_ordered_json(const TextCorrection& c);
nlohmann::ordered_json to_ordered_json(const SpeakerLabelSuggestion& s);
nlohmann::ordered_json to_ordered_json(const SpeakerSnap& s);

// Writes `member` of `object` as the list, each element with its members in declaration order.
void write_speaker_snaps(nlohmann::ordered_json& object, std::string_view member, std::span<const SpeakerSnap> snaps);
void write_speaker_label_suggestions(nlohmann::ordered_json& object, std::string_view member,
                                     std::span<const SpeakerLabelSuggestion> suggestions);
void write_text_corrections(nlohmann::ordered_json& object, std::string_view member,
                            std::span<const TextCorrection> corrections);

// Compact JSON texts as the row stores them.
std::string encode_corrections(std::span<const TextCorrection> corrections);
// {"snapshot":[...],"suggestions":[...]}. Error: "encode speakers envelope: {}".
Result<std::string> encode_speakers_envelope(const PersistedSpeakers& envelope);

// Display readers: what can be read, element by element; an unreadable text gives empty lists.
PersistedSpeakers parse_persisted_speakers(std::string_view text);
std::vector<TextCorrection> parse_pending_corrections(std::string_view text);
std::vector<std::string> parse_string_list(std::string_view text);

// The stored speaker envelope as raw elements, for rewriting: accepts the envelope object, the
// two-array form and the older bare array of suggestions. Error (the text cannot be read as any of
// them): the reader's reason; the caller then leaves the column as it is.
struct RawSpeakerEnvelope {
  std::vector<util::json::Value> snapshot;
  std::vector<util::json::Value> suggestions;
};
Result<RawSpeakerEnvelope> read_raw_speaker_envelope(std::string_view text);
// Removes every suggestion whose `speaker_key` is exactly `speaker_key`; others stay in order,
// unreadable ones included.
void remove_speaker_suggestions(RawSpeakerEnvelope& envelope, std::string_view speaker_key);
std::string encode_raw_speaker_envelope(const RawSpeakerEnvelope& envelope);

// A stored JSON array as raw elements. Error: the text is not a JSON array.
Result<std::vector<util::json::Value>> read_raw_array(std::string_view text);
std::string encode_raw_array(std::span<const util::json::Value> items);

}  // namespace talvora_offline_lib::analysis
