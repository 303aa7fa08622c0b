#pragma once
// Pieces of the Word export that the tests reach directly.
#include <span>
#include <string_view>
#include <vector>

#include "db/highlights.hpp"

namespace talvora_offline_lib::export_ {

// The highlighter colour name of a highlight's stored colour ("#fef08a" and four others, compared
// exactly); any other value is yellow.
std::string_view highlighter_color(std::string_view color);

// One text run of a segment: a piece of its trimmed text and its highlighter colour (empty: plain).
struct TextRun {
  std::string_view text;
  std::string_view highlight;
  bool operator==(const TextRun&) const = default;
};

// The runs of one segment text: trimmed at both ends, with the highlights (UTF-16 offsets into the
// untrimmed text, end exclusive) moved onto the trimmed text, clamped to it, turned into character
// boundaries, and overlapping ones merged (the earlier colour wins; touching ones stay apart).
// The runs point into `stored_text`.
std::vector<TextRun> highlight_runs(std::string_view stored_text, std::span<const db::HighlightRow* const> highlights);

}  // namespace talvora_offline_lib::export_
