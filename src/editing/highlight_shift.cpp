/*
 * Works out by arithmetic alone, without touching the database, where stored ranges land after an
 * edit. The two replace placements first deal with a range wholly before or after the change, so
 * the code below those tests handles only overlap.
 */
#include "editing/highlight_shift.hpp"

#include <fmt/format.h>

#include <algorithm>


namespace talvora_offline_lib::editing {

Status check_range(std::int64_t id, CharRange r, std::int64_t length) {
  if (r.start < 0) return err(fmt::format("Highlight {} starts before the segment's text begins ({}).", id, r.start));
  if (r.end < r.start) return err(fmt::format("Highlight {} ends before it starts ({} to {}).", id, r.start, r.end));
  if (r.end > length)
    return err(fmt::format("Highlight {} runs past the end of the segment's text ({} of {}).", id, r.end, length));
  return {};
}

SplitPlacement place_for_split(CharRange r, std::int64_t cut, std::int64_t right_length) {
  SplitPlacement p;
  if (r.end <= cut) return p;
  // With cut 10, 6..14 becomes 6..10 on the left and 0..4 on the right.
  if (r.start < cut) {
    p.kind = SplitPlacement::Kind::straddles;
    p.left = clamp_range({r.start, cut}, cut);
    p.right = clamp_range({0, r.end - cut}, right_length);
    return p;
  }
  p.kind = SplitPlacement::Kind::moves_right;
  p.right = clamp_range({r.start - cut, r.end - cut}, right_length);
  return p;
}

std::optional<CharRange> place_for_replace(CharRange r, std::int64_t at, std::int64_t removed, std::int64_t inserted) {
  const std::int64_t delta = inserted - removed;
  if (r.end <= at) return r;
  if (r.start >= at + removed) return CharRange{r.start + delta, r.end + delta};
  // Replacing 3..7 by one unit turns 5..10 into 3..7: the new unit plus the three units kept.
  // Deleting 4..12 gives 4..4, which the next test drops.
  const CharRange out{std::min(r.start, at), r.end > at + removed ? r.end + delta : at + inserted};
  if (out.end <= out.start) return std::nullopt;
  return out;
}

std::optional<CharRange> place_redaction_for_replace(CharRange r, std::int64_t at, std::int64_t removed,
                                                     std::int64_t inserted) {
  const std::int64_t end = at + removed;
  const std::int64_t delta = inserted - removed;
  if (at >= r.end) return r;
  if (end <= r.start) return CharRange{r.start + delta, r.end + delta};
  if (at <= r.start && end >= r.end) return std::nullopt;
  // The larger end wins: for 5..10 with 8..12 replaced by three units, the shifted end is 9 but
  // the replacement ends at 11, so the result is 5..11.
  return CharRange{std::min(r.start, at), std::max(r.end + delta, at + inserted)};
}

CharRange place_for_merge(CharRange r, std::int64_t shift, std::int64_t merged_length) {
  // With shift 11 and a merged length of 20 the right text has 9 units, so 3..12 is first cut to
  // 3..9 and lands on 14..20.
  const CharRange inside = clamp_range(r, merged_length - shift);
  return {inside.start + shift, inside.end + shift};
}

}  // namespace talvora_offline_lib::editing
