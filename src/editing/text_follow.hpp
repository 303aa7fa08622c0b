#pragma once
// What follows a segment's text when it changes: its highlights and its redactions (table
// `redactions`, UTF-16 offsets) are moved through the change so that they keep marking the words
// they marked, and a redaction carries the segment's `edit_version` once it has been moved, so
// that a reader can tell offsets that still fit the text from ones an older edit left behind.
//
// A redaction takes part only while it fits the text it is moved from: one stored without a
// version (before versions were kept, or imported) or at the segment's version before the change.
// A redaction that an earlier edit already left behind is not moved, since its offsets address no
// known text; it stays stale and the exports refuse it rather than black out other words.
//
// Every function runs in the caller's transaction and opens none.
#include <cstdint>
#include <span>
#include <string_view>

#include "db/conn.hpp"
#include "editing/highlight_shift.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::editing {

// Moves the segment's highlights through `changes`, in order (place_for_replace); one left with
// nothing is removed. Error: "shift highlights of segment {}: {}".
Status shift_highlights(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                        std::span<const TextChange> changes);

// Moves the segment's redactions that fit the text at `old_version` through `changes`, in order
// (place_redaction_for_replace), and gives each that had a version `new_version`; one left with
// nothing is removed. Error: "move redactions of segment {}: {}".
Status move_redactions(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                       std::span<const TextChange> changes, std::int64_t old_version, std::int64_t new_version);

// A split at `cut` of the left segment (at `left_old_version`, its text not yet rewritten): the
// redactions that fit it and lie at or after the cut move to the new right segment (at
// `right_version`), shifted by the cut; one across the cut is divided, its right part a new row.
// The left parts stay for the left's own rewrite to move. Error: "divide redactions: {}".
Status divide_redactions(db::Conn& conn, std::string_view job_id, std::int64_t left_id, std::int64_t right_id,
                         std::int64_t left_old_version, std::int64_t cut, std::int64_t right_version);

// Redactions of segment `from` (at `from_version`) whose text is kept at the end of segment
// `into`'s new text: the last `kept` units of `from`'s text of `from_length` units now end
// `into`'s text of `into_length` units. Those that fit are moved over (clipped to the kept part,
// at `into_version`); the others stay to go with `from`. Error: "carry redactions: {}".
struct KeptTail {
  std::int64_t from_length = 0;
  std::int64_t kept = 0;
  std::int64_t into_length = 0;
};
Status carry_redactions(db::Conn& conn, std::string_view job_id, std::int64_t from, std::int64_t from_version,
                        std::int64_t into, std::int64_t into_version, KeptTail tail);

}  // namespace talvora_offline_lib::editing
