/*
 * Reads a job's highlights together with their segment text and fits each range to that text.
 * list_highlights steps the query and read_row decodes by column position, so the SELECT order and
 * the indexes 0 to 8 must change together. Clamped ranges are not written back, and the first
 * failure discards the rows read so far.
 */
#include "db/highlights.hpp"

#include <algorithm>

#include "util/char_range.hpp"

namespace talvora_offline_lib::db {

namespace {

Result<HighlightRow> read_row(const Stmt& st) {
  HighlightRow h;
  h.id = TRY(st.get<std::int64_t>(0));
  h.job_id = TRY(st.get<std::string>(1));
  h.segment_id = TRY(st.get<std::int64_t>(2));
  h.start_char = TRY(st.get<std::int64_t>(3));
  h.end_char = TRY(st.get<std::int64_t>(4));
  h.color = TRY(st.get<std::string>(5));
  h.note = TRY(st.get<std::optional<std::string>>(6));
  h.created_at = TRY(st.get<std::int64_t>(7));
  // The foreign key keeps the segment; should it be missing all the same, the range is left as
  // stored rather than emptied.
  if (auto text = TRY(st.get<std::optional<std::string>>(8))) {
    // The length is counted in UTF-16 units, as the stored offsets are: in a text of 10 units, a
    // range of 4 to 15 becomes 4 to 10.
    const auto r = util::clamp_range({h.start_char, h.end_char}, util::utf16_length(*text));
    h.start_char = r.start;
    h.end_char = r.end;
  }
  return h;
}

}  // namespace

Result<std::vector<HighlightRow>> list_highlights(Conn& conn, std::string_view job_id) {
  // LEFT JOIN keeps a highlight whose segment is missing; its text in column 8 is then null.
  auto st = TRY_CTX(conn.prepare("SELECT h.id, h.job_id, h.segment_id, h.start_char, h.end_char, h.color, h.note, "
                                 "h.created_at, s.text FROM highlights h LEFT JOIN segments s ON s.id = h.segment_id "
                                 "WHERE h.job_id = ?1 ORDER BY h.segment_id ASC, h.start_char ASC"),
                    "prepare list_highlights");
  TRY_CTX(st.bind(1, job_id), "query list_highlights");
  std::vector<HighlightRow> rows;
  for (;;) {
    if (!TRY_CTX(st.step(), "query list_highlights")) break;
    rows.push_back(TRY_CTX(read_row(st), "decode list_highlights row"));
  }
  return rows;
}

}  // namespace talvora_offline_lib::db
