#pragma once
// Text edits of stored transcript segments: the one write through which every change of a
// segment's text goes (write_segment_text), the rewrite of one segment with its highlights' new
// offsets (update_segment), and the deletion of a stretch that spans segments
// (delete_across_segments). Split and merge are in split_merge.hpp.
//
// Every edit runs in one transaction on the library connection: a failed step rolls back, so a
// refused or failed edit changes nothing. Each sets `edited` = 1 and raises `edit_version` by one on
// the segment whose content it writes, and answers the new counter. A request may carry
// `expected_edit_version`, the counter its sender last saw; a segment whose counter differs is not
// written (kChangedElsewhere in edit_version_check.hpp). The full-text index follows the text
// through the schema's triggers.
//
// Each function comes in two forms: on a connection the caller already holds (the transaction is
// a savepoint when one is open), and on the DbState, run on the blocking pool under its lock, which
// adds "db mutex: {}" and "join {command}: {}".
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "editing/highlight_shift.hpp"
#include "editing/text_follow.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::editing {

// New offsets of one stored highlight (UTF-16 code units of the new text, end exclusive).
struct HighlightOffsets {
  std::int64_t id = 0;
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
};
Status decode_json(const json::Value& v, HighlightOffsets& out);

struct UpdateSegmentRequest {
  std::string job_id;
  std::int64_t segment_id = 0;
  std::string text;
  std::string words_json;
  std::vector<HighlightOffsets> highlights;  // absent: none
  std::optional<std::int64_t> expected_edit_version;
};
Status decode_json(const json::Value& v, UpdateSegmentRequest& out);

struct DeleteAcrossSegmentsRequest {
  std::string job_id;
  std::int64_t head_id = 0;
  std::vector<std::int64_t> removed_ids;
  std::string merged_text;
  std::string merged_words_json;
  double merged_end_seconds = 0.0;
  std::optional<std::int64_t> expected_edit_version;  // of the head
  // One per entry of removed_ids, in the same order: the versions whose text the sender merged.
  std::optional<std::vector<std::int64_t>> expected_removed_edit_versions;
};
Status decode_json(const json::Value& v, DeleteAcrossSegmentsRequest& out);

// What else follows a change of a segment's text that the assistant did not make, inside its
// transaction (the assistant's applied edits of that segment follow what it now holds). Set once
// at start-up, before any command runs; none by default.
using SegmentSavedHook = Status (*)(db::Conn& conn, std::string_view job_id, std::int64_t segment_id);
void set_segment_saved_hook(SegmentSavedHook hook);

// How a text write treats the segment's highlights.
enum class HighlightRule {
  follow,  // moved through the change, as its redactions are
  keep,    // left to the caller, which places them itself (a split's or merge's rule)
};

// One change of a segment's text and words.
struct SegmentTextWrite {
  std::string_view job_id;
  std::int64_t segment_id = 0;
  std::string_view text;
  std::string_view words_json;
  std::optional<double> end_seconds;  // none: the end stays
  std::optional<std::int64_t> expected_edit_version;
  HighlightRule highlights = HighlightRule::follow;
  // Highlights the caller places itself (the editor sends where they stand); the others follow.
  std::span<const std::int64_t> placed_highlights;
  // An edit that joins or cuts segments: the stored texts it was made of, in order (this segment's
  // among them, read before any write), and the new texts they became, in order (this segment's
  // being `text`, the others written by the caller). Empty: this segment's stored text became
  // `text`.
  std::span<const SegmentText> joined_before;
  std::span<const SegmentText> joined_after;
  // False for the assistant's own edits, whose records its edit store moves itself.
  bool run_saved_hook = true;
};

// The one way a segment's text changes, inside the caller's transaction (a text written past it
// would leave the segment's redactions and highlights behind): the row takes the text, the words
// (checked with check_words_json unless they are the stored ones), the end time when one is
// given, `edited` = 1 and `edit_version` + 1; its redactions follow the difference between the
// stored text and the new one (follow_redactions in text_follow.hpp, which keeps their covered
// text), its highlights as `highlights` says, and the saved-segment hook runs; answers the new
// counter. With an expected version a segment that moved on is refused first.
// Errors: the words check's sentences, kChangedElsewhere, "read segment text {id}: {}",
// "update segment {id}: {}", "update_segment_edit: no row for job_id={} segment_id={}",
// "move redactions of segment {}: {}", "shift highlights of segment {}: {}", the hook's.
Result<std::int64_t> write_segment_text(db::Conn& conn, const SegmentTextWrite& write);

// write_segment_text for the edits that join or cut segments (split, merge, delete across
// segments): `segment_id` takes `text`, words and end time; the redactions of the stored texts
// `before` follow into the new texts `after` (see SegmentTextWrite); the highlights are placed by
// the caller.
Result<std::int64_t> write_joined_text(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                                       std::string_view text, std::string_view words_json, double end_seconds,
                                       std::span<const SegmentText> before, std::span<const SegmentText> after);

// Rewrites the segment through write_segment_text and moves the named highlights of that segment
// to their new offsets (entries naming no highlight of the segment change nothing); its redactions
// and its other highlights follow the text; answers the new counter.
// Refusals before any write: a highlight range that is negative, reversed or past the new text
// (check_range's sentences). Errors beyond update_segment_edit's: "begin update_segment tx: {}",
// "prepare update_highlight_offsets: {}", "update_highlight_offsets {id}: {}",
// "commit update_segment tx: {}".
Result<std::int64_t> update_segment(db::Conn& conn, const UpdateSegmentRequest& request);
Result<std::int64_t> update_segment(const db::DbState& db, const UpdateSegmentRequest& request);

// Rewrites the head (text, words, end time) through write_segment_text, drops all its highlights,
// deletes the listed segments of the job (ids of no segment of the job are skipped) and renumbers
// the job's positions from 0; answers the head's new counter. The redactions of the head and the
// removed segments, their stored texts taken in the job's order, follow into the merged text, so
// those over what it keeps stay over it. Refusals: the words check, kChangedElsewhere for the head or a
// removed segment, "expected_removed_edit_versions must give one version for each removed
// segment." Errors: "begin delete_across_segments tx: {}", "read head position: {}",
// "update head: {}", "delete head highlights: {}", "delete segment {id}: {}", "prepare repack: {}",
// "query repack: {}", "collect repack: {}", "repack position: {}", "read head edit_version: {}",
// "commit delete_across_segments tx: {}".
Result<std::int64_t> delete_across_segments(db::Conn& conn, const DeleteAcrossSegmentsRequest& request);
Result<std::int64_t> delete_across_segments(const db::DbState& db, const DeleteAcrossSegmentsRequest& request);

// {"edit_version": n}, the answer of update_segment, merge_segments and delete_across_segments.
nlohmann::ordered_json edit_version_json(std::int64_t edit_version);

}  // namespace talvora_offline_lib::editing
