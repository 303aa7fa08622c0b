#pragma once
// The difference between a segment's stored text and its new one, as the replacements that turn
// one into the other: what every change of a segment's text moves its redactions and highlights
// through, so that each keeps marking its own characters however many places one save changed.
#include <span>
#include <string_view>
#include <vector>

#include "editing/highlight_shift.hpp"

namespace talvora_offline_lib::editing {

// The replacements that turn `before` into `after`, from a shortest edit script over their
// characters (Myers' algorithm), in text order and apart from each other; each `at` is an offset in
// the text as the replacements before it left it, so a range moved through them one after the other
// lands in `after`. Offsets are UTF-16 code units; a character is never cut in two (ill-formed
// bytes count as one unit each, as utf16_length counts them).
//
// Where a deletion or an insertion could stand at several places with the same result (deleting
// "a " after "Anna " is also deleting the "a " that ends "Anna"), it is placed where it deletes the
// fewest characters of the `guarded` ranges of `before` (start inclusive, end exclusive) and, for
// an insertion, outside them rather than within; otherwise where the edit script put it.
std::vector<TextChange> text_diff(std::string_view before, std::string_view after,
                                  std::span<const CharRange> guarded = {});

}  // namespace talvora_offline_lib::editing
