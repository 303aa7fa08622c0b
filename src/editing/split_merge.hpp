#pragma once
// Splitting one stored segment in two and merging two into one, with the highlights that lie in
// them. Same frame as segment_edits.hpp: one transaction, `edited`/`edit_version` markers, optional
// expected versions, a connection form and a DbState form.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::editing {

struct SplitSegmentRequest {
  std::string job_id;
  std::int64_t left_id = 0;
  std::string left_text;
  std::string left_words_json;
  double left_end_seconds = 0.0;
  std::string right_text;
  std::string right_words_json;
  double right_start_seconds = 0.0;
  double right_end_seconds = 0.0;
  std::string right_speaker_key;
  std::optional<std::int64_t> expected_edit_version;  // of the segment being split
};
Status decode_json(const json::Value& v, SplitSegmentRequest& out);

struct [[nodiscard]] SplitSegmentResult {
  std::int64_t right_id = 0;
  std::int64_t left_edit_version = 0;
  std::int64_t right_edit_version = 1;
};
// {"right_id", "left_edit_version", "right_edit_version"}
nlohmann::ordered_json to_json(const SplitSegmentResult& r);

struct MergeSegmentsRequest {
  std::string job_id;
  std::int64_t left_id = 0;
  std::int64_t right_id = 0;
  std::string merged_text;
  std::string merged_words_json;
  double merged_end_seconds = 0.0;
  std::int64_t left_text_len = 0;  // UTF-16 code units of the left text before the merge
  std::int64_t joiner_len = 1;     // units placed between the two texts
  std::optional<std::int64_t> expected_edit_version;        // of the left segment
  std::optional<std::int64_t> expected_right_edit_version;  // of the right segment
};
Status decode_json(const json::Value& v, MergeSegmentsRequest& out);

// The left row keeps its id, start, speaker, source and position and takes the left half's text,
// words and end; the right half is inserted right after it with the left row's source, `edited` 1
// and `edit_version` 1, and later segments move one down. Highlights are divided at the length of
// the left text in UTF-16 code units (place_for_split): a straddling one keeps its id on the left
// and gets a copy on the right, one wholly after the cut is replaced by a copy on the right.
// Refusals: the words checks, kChangedElsewhere. Errors: "begin split_segment tx: {}",
// "read left position: {}", "push down positions: {}", "update left: {}", "insert right: {}",
// "read left edit_version: {}", "prepare split highlight query: {}", "query split highlights: {}",
// "collect split highlights: {}", "clamp left highlight: {}", "insert straddling right highlight: {}",
// "insert right highlight: {}", "delete moved highlight: {}", "commit split tx: {}".
Result<SplitSegmentResult> split_segment(db::Conn& conn, const SplitSegmentRequest& request);
Result<SplitSegmentResult> split_segment(const db::DbState& db, const SplitSegmentRequest& request);

// The left row takes the merged text, words and end; copies of the right row's highlights move
// into it shifted by left_text_len + joiner_len; the right row is deleted (with what refers to it)
// and later segments move one up. Answers the left's new counter. Refusals before any write: the
// words check, "The left text length cannot be negative.", "The joiner length cannot be
// negative.", "The left text and joiner ({n}) are longer than the merged text ({m})."; then
// kChangedElsewhere for either segment. Errors: "begin merge_segments tx: {}",
// "read right position: {}", "read left position: {}", "update merged left: {}",
// "prepare merge highlight query: {}", "query merge highlights: {}", "collect merge highlights: {}",
// "insert merged highlight: {}", "delete right: {}", "pull up positions: {}",
// "read merged edit_version: {}", "commit merge tx: {}".
Result<std::int64_t> merge_segments(db::Conn& conn, const MergeSegmentsRequest& request);
Result<std::int64_t> merge_segments(const db::DbState& db, const MergeSegmentsRequest& request);

}  // namespace talvora_offline_lib::editing
