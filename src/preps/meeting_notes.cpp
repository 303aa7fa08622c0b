/*
 * Stores meeting text under two kinds of key: notes and enhanced notes by job, drafts by
 * recording. Notes and drafts have their own tables, where a save creates the row or overwrites
 * it. Enhanced notes are columns of the job row, so saving them needs a job that exists.
 */
#include "preps/meeting_notes.hpp"

#include <fmt/format.h>

#include "util/time.hpp"

namespace talvora_offline_lib::preps {
namespace {

// The text of the one row `sql` finds by one key, or none when there is no row.
Result<std::optional<std::string>> text_by_key(db::Conn& conn, std::string_view sql, std::string_view key) {
  auto st = TRY(conn.prepare(sql));
  TRY(st.bind_all(key));
  // The first step must report a row before column 0 can be read; no row is an ordinary none, not
  // an error.
  if (!TRY(st.step())) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(st.get<std::string>(0)));
}

}  // namespace

Result<std::optional<std::string>> get_notes(db::Conn& conn, std::string_view job_id) {
  return TRY_CTX(text_by_key(conn, "SELECT content_md FROM meeting_notes WHERE job_id = ?1", job_id), "get_notes {}",
                 job_id);
}

Status upsert_notes(db::Conn& conn, std::string_view job_id, std::string_view content_md) {
  // One timestamp fills both dates on insert, while a conflict leaves created_at alone: saves at
  // 1000 and 2000 end with created_at 1000 and updated_at 2000.
  TRY_CTX(conn.execute("INSERT INTO meeting_notes (job_id, content_md, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
                       "ON CONFLICT(job_id) DO UPDATE SET content_md = ?2, updated_at = ?3",
                       job_id, content_md, util::now_ms()),
          "upsert_notes {}", job_id);
  return {};
}

Result<std::optional<std::string>> get_draft(db::Conn& conn, std::string_view recording_id) {
  return TRY_CTX(text_by_key(conn, "SELECT content_md FROM meeting_note_drafts WHERE recording_id = ?1", recording_id),
                 "get_draft {}", recording_id);
}

Status upsert_draft(db::Conn& conn, std::string_view recording_id, std::string_view content_md) {
  TRY_CTX(conn.execute("INSERT INTO meeting_note_drafts (recording_id, content_md, created_at, updated_at) VALUES "
                       "(?1, ?2, ?3, ?3) ON CONFLICT(recording_id) DO UPDATE SET content_md = ?2, updated_at = ?3",
                       recording_id, content_md, util::now_ms()),
          "upsert_draft {}", recording_id);
  return {};
}

Result<std::int64_t> set_enhanced_notes(db::Conn& conn, std::string_view job_id, std::string_view notes_md) {
  const std::int64_t now = util::now_ms();
  // Empty text is bound as none, so the column is cleared instead of holding an empty string.
  std::optional<std::string_view> value;
  if (!notes_md.empty()) value = notes_md;
  auto changed = TRY_CTX(
      conn.execute(
          "UPDATE jobs SET enhanced_notes_md = ?2, enhanced_notes_generated_at = ?3, updated_at = ?3 WHERE id = ?1",
          job_id, value, now),
      "set enhanced notes {}", job_id);
  if (changed == 0) return err(fmt::format("job not found: {}", job_id));
  // The clock is read once, so the time returned is exactly the one written to the row.
  return now;
}

}  // namespace talvora_offline_lib::preps
