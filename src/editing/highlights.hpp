#pragma once
// Highlights: coloured, optionally annotated ranges of one segment's text. The insert is shared by
// the editor's add_highlight and the assistants' highlight tool. Each function runs on a connection
// the caller holds under the database lock, outside any transaction, one statement at a time.
#include <cstdint>
#include <optional>
#include <string>

#include "db/conn.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::editing {

struct NewHighlight {
  std::string job_id;
  std::int64_t segment_id = 0;
  std::int64_t start_char = 0;  // UTF-16 code units of the segment text, inclusive
  std::int64_t end_char = 0;    // exclusive
  std::string color;            // free text, stored as given
  std::optional<std::string> note;  // stored exactly as given; none is NULL
};

// Inserts the highlight and gives its id. Only a segment of the given job can be highlighted; the
// range must lie inside the segment's text (an empty range is allowed).
// `created_at` is stored in whole seconds since the Unix epoch (the fraction dropped, 0 before the
// epoch), not in milliseconds like other timestamps: every reader of the column takes it as seconds.
// Errors: "A highlight cannot start or end before the start of the text (start_char {}, end_char
// {}).", "A highlight cannot end before it starts (start_char {}, end_char {}).", "A highlight
// cannot run past the end of its segment's text ({} characters, end_char {}).",
// "add_highlight: no row for job_id={} segment_id={}" (no such segment in that job),
// "add_highlight: {}" (database failure).
Result<std::int64_t> insert_highlight(db::Conn& conn, const NewHighlight& h, const util::Clock& clock = {});

// Errors: "delete_highlight {id}: {}", "delete_highlight: no row for id={} job_id={}".
Status delete_highlight(db::Conn& conn, const std::string& job_id, std::int64_t highlight_id);

// Stores the colour as given. Errors: "update_highlight_color {id}: {}",
// "update_highlight_color: no row for id={} job_id={}".
Status update_highlight_color(db::Conn& conn, const std::string& job_id, std::int64_t highlight_id,
                              const std::string& color);

// Trims Unicode white space from both ends; a note that is absent or blank after trimming is
// stored as NULL. Errors: "update_highlight_note {id}: {}",
// "update_highlight_note: no row for id={} job_id={}".
Status update_highlight_note(db::Conn& conn, const std::string& job_id, std::int64_t highlight_id,
                             const std::optional<std::string>& note);

}  // namespace talvora_offline_lib::editing
