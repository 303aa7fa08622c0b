/*
 * Stores, deletes and edits highlight rows through parameterised statements on the caller's
 * connection. insert_highlight checks the range against the segment's current text before it
 * writes. The other functions let the statement itself find the row by id and job, and take a
 * count of zero changed rows as a missing highlight.
 */
#include "editing/highlights.hpp"

#include <fmt/format.h>

#include <chrono>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::editing {
namespace {

std::int64_t whole_seconds(util::SystemTime t) {
  // The cast truncates toward zero: 12.9 s gives 12 and -0.5 s gives 0, and anything still
  // negative becomes 0 below.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Covers what can be decided without the text, so a wrong sign or order is refused before any
// query. The upper bound waits until insert_highlight has read the segment.
Status check_range_order(const NewHighlight& h) {
  if (h.start_char < 0 || h.end_char < 0) {
    return err(fmt::format("A highlight cannot start or end before the start of the text (start_char {}, end_char {}).",
                           h.start_char, h.end_char));
  }
  if (h.end_char < h.start_char) {
    return err(fmt::format("A highlight cannot end before it starts (start_char {}, end_char {}).", h.start_char,
                           h.end_char));
  }
  return {};
}

}  // namespace

Result<std::int64_t> insert_highlight(db::Conn& conn, const NewHighlight& h, const util::Clock& clock) {
  TRY(check_range_order(h));
  auto text_stmt = TRY_CTX(conn.prepare("SELECT text FROM segments WHERE id = ?1 AND job_id = ?2"), "add_highlight");
  TRY_CTX(text_stmt.bind_all(h.segment_id, h.job_id), "add_highlight");
  if (!TRY_CTX(text_stmt.step(), "add_highlight")) {
    return err(fmt::format("add_highlight: no row for job_id={} segment_id={}", h.job_id, h.segment_id));
  }
  const auto units = util::utf16_length(TRY_CTX(text_stmt.get<std::string>(0), "add_highlight"));
  // Ends the SELECT before the INSERT runs on the same connection.
  text_stmt.reset();
  // Checking the end is enough, as the start is already known not to exceed it. An end equal to
  // the text's length passes because the end is exclusive.
  if (h.end_char > units) {
    return err(fmt::format("A highlight cannot run past the end of its segment's text ({} characters, end_char {}).",
                           units, h.end_char));
  }
  // The segment's job is checked by the insert itself, so that no caller of this routine can
  // attach a highlight of one job to another job's segment.
  const auto changed = TRY_CTX(
      conn.execute("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color, note, created_at) "
                   "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 "
                   "WHERE EXISTS (SELECT 1 FROM segments WHERE id = ?2 AND job_id = ?1)",
                   h.job_id, h.segment_id, h.start_char, h.end_char, h.color, h.note,
                   whole_seconds(util::now(clock))),
      "add_highlight");
  // Without this test, last_insert_rowid would hand back the id of some earlier insert when no row
  // was added.
  if (changed == 0) return err(fmt::format("add_highlight: no row for job_id={} segment_id={}", h.job_id, h.segment_id));
  return conn.last_insert_rowid();
}

Status delete_highlight(db::Conn& conn, const std::string& job_id, std::int64_t highlight_id) {
  const auto changed = TRY_CTX(conn.execute("DELETE FROM highlights WHERE id = ?1 AND job_id = ?2", highlight_id, job_id),
                               "delete_highlight {}", highlight_id);
  // An id that belongs to another job's highlight deletes nothing and is reported the same way as
  // a missing one.
  if (changed == 0) return err(fmt::format("delete_highlight: no row for id={} job_id={}", highlight_id, job_id));
  return {};
}

Status update_highlight_color(db::Conn& conn, const std::string& job_id, std::int64_t highlight_id,
                              const std::string& color) {
  const auto changed =
      TRY_CTX(conn.execute("UPDATE highlights SET color = ?3 WHERE id = ?1 AND job_id = ?2", highlight_id, job_id, color),
              "update_highlight_color {}", highlight_id);
  if (changed == 0) return err(fmt::format("update_highlight_color: no row for id={} job_id={}", highlight_id, job_id));
  return {};
}

Status update_highlight_note(db::Conn& conn, const std::string& job_id, std::int64_t highlight_id,
                             const std::optional<std::string>& note) {
  // Stays empty for an absent or blank note, so either one clears the stored note: "  check  " is
  // kept as "check", "   " becomes NULL.
  std::optional<std::string> stored;
  if (note) {
    const auto trimmed = util::text::trim(*note);
    if (!trimmed.empty()) stored = std::string(trimmed);
  }
  const auto changed =
      TRY_CTX(conn.execute("UPDATE highlights SET note = ?3 WHERE id = ?1 AND job_id = ?2", highlight_id, job_id, stored),
              "update_highlight_note {}", highlight_id);
  if (changed == 0) return err(fmt::format("update_highlight_note: no row for id={} job_id={}", highlight_id, job_id));
  return {};
}

}  // namespace talvora_offline_lib::editing
