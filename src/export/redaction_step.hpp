#pragma once
// The one step that hides parts of a segment in what leaves the application: ranges of the
// segment's text, in UTF-16 code units, become markers in the text and in its word list alike.
// Every output (the transcript formats, the copied text, the redacted copies of source documents)
// takes what it hides from here; where a word stands is read from the text, never from its times.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/redactions.hpp"
#include "jobs/listing.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::export_ {

// One replacement made in a segment text: the UTF-16 range [start, end) of the text as it stood
// became `length` units. Whoever holds offsets into the original text moves them through these.
struct TextEdit {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t length = 0;
  bool operator==(const TextEdit&) const = default;
};

// One part of a segment text to hide: the UTF-16 range [start, end) becomes `marker`.
struct TextCut {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string marker;
};

// Hides each cut in `row.text` and in `row.words_json`, and answers the replacements made in the
// text, in the order made (from the end of the text backwards). Offsets are moved to character
// boundaries; an empty range, or one wholly past the text, hides nothing. Cuts that overlap or
// touch become one, under the marker of the first. In the words, every word whose place in the
// text overlaps a cut gives way to one word holding the cut's marker, timed from the first to the
// last word it replaces (a cut over no word is timed between its neighbours); a word that cannot
// be placed in the text at all is left out, since nothing says it does not spell what is hidden.
// Words that do not parse, or a segment without cuts, stay as stored. Never fails.
std::vector<TextEdit> cut_segment(jobs::SegmentRow& row, std::vector<TextCut> cuts);

// Whether a confirmed redaction still addresses the text its segment holds, so that its range can
// be hidden as stored: the one test every output makes before it places a redaction. It is
// db::redaction_lines_up (the characters the row keeps against those at its range), which the
// edit path and the bundle reader, below this folder, ask too.
bool redaction_in_step(const db::RedactionRow& redaction, std::string_view segment_text);

// The marker of a redaction row in the transcript outputs: "[REDACTED {type}]".
std::string redaction_marker(const db::RedactionRow& redaction);

// What a confirmed redaction hides, read from its segment's text at its range, with its marker:
// for outputs that hold text of the job but no ranges in it (a chat answer may quote the
// transcript).
struct HiddenText {
  std::string text;
  std::string marker;
};

// What one redaction hides in its segment's text, trimmed of white space; none when that is empty.
std::optional<HiddenText> hidden_text(const db::RedactionRow& redaction, std::string_view segment_text);

// The texts the job's confirmed redactions hide (none for a job without any, or an unknown job).
// Called inside the caller's database closure. A confirmed redaction that is not in step refuses
// the output with kRedactionsOutOfStep for `job_name`; the readers' errors pass through.
Result<std::vector<HiddenText>> confirmed_hidden_texts(db::Conn& conn, std::string_view job_id,
                                                       std::string_view job_name);

// `text` with every occurrence of each hidden text (ASCII letters in either case) replaced by its
// marker; occurrences that overlap or touch become one, under the marker of the first. With
// `whole_words`, for a name or a title: the dots, underscores and hyphens that join a file name's
// words count as spaces, and an occurrence must not run on into a letter or digit on either side
// (a hidden "1" stays out of "SPEAKER_01").
std::string hide_texts(std::string_view text, std::span<const HiddenText> hidden, bool whole_words = false);

}  // namespace talvora_offline_lib::export_
