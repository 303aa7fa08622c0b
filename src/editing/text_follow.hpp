#pragma once
// What follows a segment's text when it changes: its redactions (table `redactions`, UTF-16
// offsets) and its highlights are moved through the difference between the stored text and the new
// one (text_diff.hpp), so that each keeps marking its own characters.
//
// A redaction takes part only while it lines up with the text it is moved from
// (db::redaction_lines_up: its covered text is what its offsets address). Once moved it covers the
// characters it now stands over, and its covered text is set to them, so a name whose spelling was
// mended stays hidden and still lines up. One that did not line up is left as it is: its offsets
// address no known text, and the outputs refuse it rather than black out other words.
//
// Every function runs in the caller's transaction and opens none.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "editing/highlight_shift.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::editing {

// A segment and one of its texts.
struct SegmentText {
  std::int64_t segment_id = 0;
  std::string_view text;
};

// Moves the redactions of the `before` segments, over their stored texts, into the `after`
// segments' new texts: the stored texts one after the other are diffed against the new texts one
// after the other (one segment into one for a save, one into two for a split, several into one for
// a merge or a deletion across segments), each redaction is moved through the replacements
// (place_redaction_for_replace) and divided where the new texts meet; the first part keeps the
// row, further parts are copies of it, and one left with nothing is removed. Answers the
// replacements, in offsets of the joined texts. Error: "move redactions of segment {}: {}" (the
// first of `after`).
Result<std::vector<TextChange>> follow_redactions(db::Conn& conn, std::string_view job_id,
                                                  std::span<const SegmentText> before,
                                                  std::span<const SegmentText> after);

// Moves the segment's highlights through `changes`, in order (place_for_replace), except those
// named in `placed` (the editor gave where they now stand); one left with nothing is removed.
// Error: "shift highlights of segment {}: {}".
Status shift_highlights(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                        std::span<const TextChange> changes, std::span<const std::int64_t> placed = {});

}  // namespace talvora_offline_lib::editing
