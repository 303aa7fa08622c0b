/*
 * Adds or deletes one word's row in `word_reviews`, with a single statement per call.
 */
#include "editing/word_reviews.hpp"

namespace talvora_offline_lib::editing {

Status set_word_checked(db::Conn& conn, const std::string& job_id, std::int64_t start_ms, std::int64_t end_ms,
                        bool checked, const util::Clock& clock) {
  if (checked) {
    // OR IGNORE skips a row whose key exists, which keeps the first `checked_at`; SQLite still
    // reports a foreign key failure.
    TRY_CTX(conn.execute("INSERT OR IGNORE INTO word_reviews (job_id, start_ms, end_ms, checked_at) "
                         "VALUES (?1, ?2, ?3, ?4)",
                         job_id, start_ms, end_ms, util::to_unix_ms(util::now(clock))),
            "mark word checked");
    return {};
  }
  // A DELETE that matches no row still succeeds.
  TRY_CTX(conn.execute("DELETE FROM word_reviews WHERE job_id = ?1 AND start_ms = ?2 AND end_ms = ?3", job_id,
                       start_ms, end_ms),
          "clear word check");
  return {};
}

}  // namespace talvora_offline_lib::editing
