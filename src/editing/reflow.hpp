#pragma once
// Paragraph reflow: splits a transcript's segments into paragraphs by the job's paragraph style.
//
// A pure function over in-memory segments, used by the pipeline on every new transcript and by the
// editor when the user re-applies a style to one unedited segment at a time. It only ever splits:
// every input segment comes out as one or more pieces in input order, speaker keys and sources are
// copied, and a segment it does not split comes out exactly as it went in.
#include <cstddef>
#include <string_view>
#include <vector>

#include "db/segments.hpp"
#include "jobs/job_options.hpp"

namespace talvora_offline_lib::editing {

// Where one word of a segment was found in the segment's text: byte offsets, end exclusive.
struct WordAnchor {
  std::size_t word_index = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// speaker: the list unchanged. balanced: only segments longer than 400 characters, split at
// sentence ends into paragraphs of at least 350 characters with a last one of at least 80.
// sentence: every sentence end of every segment. Never fails.
std::vector<db::Segment> reflow_engine(std::vector<db::Segment> segments, jobs::ParagraphStyle style);

// The anchors of a segment's words in its text, in word order (words not found get none). Starts
// and ends strictly increase and always fall on character boundaries.
std::vector<WordAnchor> anchor_words(std::string_view text, const std::vector<db::Word>& words);

// Number of Unicode scalar values of a UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace talvora_offline_lib::editing
