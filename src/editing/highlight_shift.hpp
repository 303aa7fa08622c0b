#pragma once
// Offset arithmetic for the segment edits, in UTF-16 code units (util/char_range.hpp): the check
// of a range a request gives and where a stored highlight or redaction lands when one replacement
// is made in its segment's text, or the segment is split or merged (the replacements an edit makes
// come from text_diff.hpp).
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/char_range.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::editing {

using util::CharRange;
using util::clamp_range;
using util::utf16_length;

// Refuses a range that is negative, reversed or runs past a text of `length` units, with a sentence
// that names highlight `id`:
//   "Highlight {id} starts before the segment's text begins ({start})."
//   "Highlight {id} ends before it starts ({start} to {end})."
//   "Highlight {id} runs past the end of the segment's text ({end} of {length})."
Status check_range(std::int64_t id, CharRange r, std::int64_t length);

// Where a highlight of a segment goes when the segment is cut at offset `cut`.
struct SplitPlacement {
  enum class Kind { stays_left, straddles, moves_right };
  Kind kind = Kind::stays_left;
  CharRange left;   // straddles: the part kept on the left row (same id)
  CharRange right;  // straddles, moves_right: the part on the new right row (new id)
};

// End <= cut: stays on the left untouched. Start < cut < end: the left part ends at the cut and the
// right part runs 0..end-cut. Start >= cut: moves to the right as start-cut..end-cut. The parts
// written are clamped to their halves (0..cut on the left, 0..`right_length` on the right), so a
// stored range that was out of its text comes out inside.
SplitPlacement place_for_split(CharRange r, std::int64_t cut, std::int64_t right_length);

// Where a highlight goes when [at, at + removed) of its segment's text is replaced by `inserted`
// units: one before the change stays, one after it moves by the change in length, and one that
// overlaps the replaced text keeps its own part outside and covers the replacement. None when
// nothing is left of it (a deletion of all it marked).
std::optional<CharRange> place_for_replace(CharRange r, std::int64_t at, std::int64_t removed, std::int64_t inserted);

// One replacement in a segment's text: [at, at + removed) became `inserted` units.
struct TextChange {
  std::int64_t at = 0;
  std::int64_t removed = 0;
  std::int64_t inserted = 0;
  bool operator==(const TextChange&) const = default;
};

// Where a redaction goes when [at, at + removed) is replaced by `inserted` units. A change before
// it moves it and one after it leaves it; an insertion at either edge is one of those (words typed
// beside it stay outside). A change inside it (a name's spelling mended) keeps it over the mended
// text, and so does one that replaces some of its characters across an edge: what took the place
// of hidden characters is hidden too. One that deletes all its characters drops it (none).
std::optional<CharRange> place_redaction_for_replace(CharRange r, std::int64_t at, std::int64_t removed,
                                                     std::int64_t inserted);

// A right segment's highlight carried into the merged left: clamped to the right text's part of the
// merged text (`merged_length` - `shift` units) and shifted by `shift` (left text and joiner).
CharRange place_for_merge(CharRange r, std::int64_t shift, std::int64_t merged_length);

}  // namespace talvora_offline_lib::editing
