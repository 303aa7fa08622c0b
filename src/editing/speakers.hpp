#pragma once
// Speaker edits of a stored transcript: add, rename, give a segment another speaker, merge one
// speaker into another and drop speakers no segment uses. Keys, names and colours are the caller's
// opaque text, compared byte for byte. Each function runs on a connection the caller holds under
// the database lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::editing {

// The edit counter a caller saw for one segment; an edit refuses to run over a segment that has
// been edited since.
struct SegmentVersion {
  std::int64_t segment_id = 0;
  std::int64_t edit_version = 0;
};

// Display names are stored without invisible or bidirectional controls
// (util::strip_invisible_controls), whoever gives them.
// Errors: "add speaker {key}: {}" (the key is taken in that job, no such job, database error).
Status add_speaker(db::Conn& conn, const std::string& job_id, const std::string& speaker_key,
                   const std::string& display_name, const std::optional<std::string>& color);

// Leaves the segments' edit markers alone. Errors: "rename speaker {key}: {}",
// "rename_speaker: no row for job_id={} speaker_key={}".
Status rename_speaker(db::Conn& conn, const std::string& job_id, const std::string& speaker_key,
                      const std::string& display_name);

// Gives the segment the key (even its current one, even a key without a speaker row), marks it
// edited and raises its edit counter, in one transaction; gives the new counter. With
// `expected_edit_version`, a segment whose counter differs is left alone.
// Errors: "begin update_segment_speaker tx: {}", "update segment speaker {segment}: {}",
// "update_segment_speaker: no row for job_id={} segment_id={}", "Segment {} was changed since it
// was loaded (edit version {}, expected {}). Reload the transcript and try again.",
// "read edit_version: {}", "commit update_segment_speaker tx: {}".
Result<std::int64_t> update_segment_speaker(db::Conn& conn, const std::string& job_id, std::int64_t segment_id,
                                            const std::string& speaker_key,
                                            std::optional<std::int64_t> expected_edit_version = std::nullopt);

// Moves every segment of `src` to `dst` (each marked edited, its counter raised by one), deletes
// the src speaker row and gives the number of segments moved; one transaction, so a failure leaves
// nothing of the merge. Both speakers need a row in the job. Each of `expected` must still be a
// segment of the job at the version given.
// Errors: "merge_speakers: src and dst are the same ({})", "begin merge_speakers tx: {}",
// "check src speaker: {}", "check dst speaker: {}",
// "merge_speakers: src speaker_key={} not found in job_id={}",
// "merge_speakers: dst speaker_key={} not found in job_id={}", "check segment versions: {}",
// "Segment {} is no longer in this transcript. Reload the transcript and try again.",
// "Segment {} was changed since it was loaded (edit version {}, expected {}). Reload the
// transcript and try again.", "reassign segments {src} → {dst}: {}", "delete src speaker {src}: {}",
// "commit merge_speakers tx: {}".
Result<std::uint32_t> merge_speakers(db::Conn& conn, const std::string& job_id, const std::string& src,
                                     const std::string& dst, std::span<const SegmentVersion> expected = {});

// Deletes the job's speaker rows whose key no segment of the job carries; gives their number.
// Errors: "prune orphan speakers for job {}: {}".
Result<std::uint32_t> prune_orphan_speakers(db::Conn& conn, const std::string& job_id);

}  // namespace talvora_offline_lib::editing
