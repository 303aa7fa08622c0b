/*
 * Writes segments and document-chunk rows, each through one prepared insert that is bound and run
 * again for every row. Errors return at once with the failing row named in the text, and undoing
 * the rows already written is left to the caller's transaction.
 */
#include "db/segments.hpp"

#include <fmt/format.h>

namespace talvora_offline_lib::db {

Status write_segments(Conn& conn, std::string_view job_id, std::span<const Segment> segments) {
  TRY_CTX(conn.execute("DELETE FROM segments WHERE job_id = ?1", job_id), "delete old segments");
  // Word reviews are keyed by job here, so they are cleared by their own statement, before the new
  // text arrives.
  TRY_CTX(conn.execute("DELETE FROM word_reviews WHERE job_id = ?1", job_id), "clear word reviews");
  auto insert = TRY_CTX(conn.prepare("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, "
                                     "text, edited, words_json, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8)"),
                        "prepare segment insert");
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    auto words = TRY_CTX(serialize_word_array(s.words), "serialize words");
    // The list index is the stored position and also the number in the error text: the third
    // segment is position 2 and fails as "insert segment 2".
    TRY_CTX(insert.bind_all(job_id, static_cast<std::int64_t>(i), s.start_seconds, s.end_seconds, s.speaker_key, s.text,
                            words, s.source),
            "insert segment {}", i);
    TRY_CTX(insert.exec(), "insert segment {}", i);
  }
  return {};
}

Result<std::size_t> insert_document_chunks(Conn& conn, std::span<const DocumentChunkRow> rows) {
  // Returns before preparing, so an empty list cannot fail on the table.
  if (rows.empty()) return 0;
  auto insert = TRY_CTX(conn.prepare("INSERT INTO document_chunks (segment_id, page, byte_start, byte_end, heading) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5)"),
                        "prepare insert document_chunks");
  for (const auto& row : rows) {
    TRY_CTX(insert.bind_all(row.segment_id, row.page, row.byte_start, row.byte_end, row.heading),
            "insert document_chunk for seg {}", row.segment_id);
    TRY_CTX(insert.exec(), "insert document_chunk for seg {}", row.segment_id);
  }
  return rows.size();
}

}  // namespace talvora_offline_lib::db
