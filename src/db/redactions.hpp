#pragma once
// The shared reader of table `redactions`: the span-based redaction records of a job, as the job
// reader and the transcript exports see them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {

// One row of `redactions`. Offsets are UTF-16 code units of the segment text, end exclusive, as
// stored (not clamped: the exports' splice treats offsets past the end as the end).
struct RedactionRow {
  std::int64_t id = 0;
  std::string job_id;
  std::int64_t segment_id = 0;
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string entity_type;
  bool user_confirmed = false;
  // The characters the offsets hid when the row was stored or last moved with its text; none for a
  // row whose offsets did not address them when this was first kept (see redaction_lines_up).
  std::optional<std::string> covered_text;
  bool operator==(const RedactionRow&) const = default;
};

// The bytes of `text` between UTF-16 offsets `start` and `end`; none when the range is negative,
// reversed, runs past the text or cuts a character in two.
std::optional<std::string_view> utf16_slice(std::string_view text, std::int64_t start, std::int64_t end);

// Whether a redaction still addresses what it hid: its covered text is known and is what its offsets
// address in its segment's `segment_text`. Every reader that places a stored redaction over a text
// asks this, and one that does not line up is never applied at its offsets (an output refuses it);
// only writes that change no text leave the answer as it was, and the edit path keeps it true
// through every change of a segment's text.
bool redaction_lines_up(std::int64_t start_char, std::int64_t end_char, const std::optional<std::string>& covered_text,
                        std::string_view segment_text);
bool redaction_lines_up(const RedactionRow& row, std::string_view segment_text);

// The job's rows ordered by segment id, then start; an unknown job has none. Errors:
// "prepare list_redactions: {}", "query list_redactions: {}", "decode list_redactions row: {}".
Result<std::vector<RedactionRow>> list_redactions(Conn& conn, std::string_view job_id);

}  // namespace talvora_offline_lib::db
