#pragma once
// What a language-model task knows about one job: its segments and speakers, the transcript lines
// it puts into prompts, the job's name, folder and meeting notes, and the digests that tell whether
// a stored derived text still matches the transcript. Also the stored condensed transcript (the
// transcript digest) of a job with its reader and writer.
//
// Every function here runs with the DbState lock held (inside DbState::with) and opens no
// transaction; the caller owns both.
//
//   auto ctx = TRY(db.with([&](db::Conn& c) { return load_job_llm_context(c, job_id); }));
//   for (const auto& line : ctx.lines) prompt += render_transcript_line(line) + "\n";
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/conn.hpp"
#include "jobs/listing.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::llm {

// The shared readers of a job's segments (in position order) and speakers (in key order); the
// segment's `speaker` is the speaker's display name, or its key when the job has no row for it.
using jobs::list_segments;
using jobs::list_speakers;
using jobs::SegmentRow;
using jobs::SpeakerRow;

// One transcript line as prompts show it.
struct TranscriptLine {
  std::string speaker;  // the segment's speaker display name
  std::string text;     // untrimmed
  std::int64_t segment_id = 0;
  bool operator==(const TranscriptLine&) const = default;
};

using Digest = std::array<std::uint8_t, 32>;

struct JobLlmContext {
  std::string job_id;
  std::vector<SegmentRow> segments;
  std::vector<SpeakerRow> speakers;
  std::vector<std::pair<std::string, std::string>> speaker_names;  // (key, display name), as `speakers`
  std::vector<TranscriptLine> lines;                                 // one per segment
  std::string job_name;                                              // empty when the job row is gone
  std::optional<std::string> folder_name;
  std::optional<std::string> meeting_notes;  // a meeting job's non-blank notes, untrimmed
  std::unordered_map<std::int64_t, std::int64_t> segment_versions;  // segment id -> edit_version
  Digest segments_digest{};                                         // segments_digest_sha256(segments)
};

// SHA-256 over each segment's text followed by a line feed. Ids, times and speakers do not enter it:
// it tells whether the words changed (analysis snapshots).
Digest segments_digest_sha256(std::span<const SegmentRow> segments);

// Two characters per byte, high nibble first, from the 16-character `alphabet`.
std::string to_hex_string(std::span<const std::uint8_t> bytes, std::string_view alphabet = "0123456789abcdef");

// "{segment_id} {speaker}: {text}" with the text trimmed, no line feed.
std::string render_transcript_line(const TranscriptLine& line);
std::vector<std::string> render_transcript_lines(std::span<const TranscriptLine> lines);

// The key of a stored condensed transcript: lower-case hex SHA-256 over the rendered lines, each
// followed by a line feed. Speaker names are part of what the condensation read, so renaming a
// speaker makes a stored condensation stale just like editing a text does.
std::string transcript_digest_key(std::span<const std::string> rendered_lines);

// The job's (transcript_digest_md, transcript_digest_hash); none when the job row is missing or
// either column is NULL. Error: "get transcript digest {job_id}: {cause}".
Result<std::optional<std::pair<std::string, std::string>>> get_transcript_digest(db::Conn& conn,
                                                                                 std::string_view job_id);

// Stores a condensed transcript with the key of the lines it was made from, and touches updated_at.
// Errors: "set transcript digest {job_id}: {cause}", "job not found: {job_id}".
Status set_transcript_digest(db::Conn& conn, std::string_view job_id, std::string_view digest_md,
                             std::string_view hash);

// Everything above for one job. Fails only when reading segments, speakers or the job row fails; the
// folder name and the meeting notes are best effort. A missing job row gives an empty name.
Result<JobLlmContext> load_job_llm_context(db::Conn& conn, std::string_view job_id);

}  // namespace talvora_offline_lib::llm
