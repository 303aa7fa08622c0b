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
  const CharRange out{std::min(r.start, at), r.end > at + removed ? r.end + delta : at + inserted};
  if (out.end <= out.start) return std::nullopt;
  return out;
}

TextChange text_change(std::string_view before, std::string_view after) {
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
  while (prefix > 0 && prefix < before.size() && continuation(before[prefix])) --prefix;
  std::size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  while (suffix > 0 && continuation(before[before.size() - suffix])) --suffix;
  return TextChange{utf16_length(before.substr(0, prefix)),
                    utf16_length(before.substr(prefix, before.size() - prefix - suffix)),
                    utf16_length(after.substr(prefix, after.size() - prefix - suffix))};
}

std::optional<CharRange> place_redaction_for_replace(CharRange r, std::int64_t at, std::int64_t removed,
                                                     std::int64_t inserted) {
  const std::int64_t end = at + removed;
  const std::int64_t delta = inserted - removed;
  if (at >= r.end) return r;
  if (end <= r.start) return CharRange{r.start + delta, r.end + delta};
  if (at <= r.start && end >= r.end) return std::nullopt;
  if (at >= r.start && end <= r.end) return CharRange{r.start, r.end + delta};
  if (at < r.start) return CharRange{at + inserted, r.end + delta};
  return CharRange{r.start, at};
}

CharRange place_for_merge(CharRange r, std::int64_t shift, std::int64_t merged_length) {
  const CharRange inside = clamp_range(r, merged_length - shift);
  return {inside.start + shift, inside.end + shift};
}

}  // namespace talvora_offline_lib::editing
