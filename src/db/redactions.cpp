/*
 * Reads a job's redaction rows and decides whether stored UTF-16 offsets still address the
 * characters they hid. Rows pass from the query through read_row into plain structs, offsets
 * unchecked. The check is separate: redaction_lines_up cuts the segment's UTF-8 text with
 * utf16_slice and compares the bytes, so a caller needs the segment text as well as the row.
 */
#include "db/redactions.hpp"

#include "util/unicode.hpp"

namespace talvora_offline_lib::db {
namespace {

// The column numbers follow the SELECT list in list_redactions; change both together.
Result<RedactionRow> read_row(const Stmt& st) {
  RedactionRow r;
  r.id = TRY(st.get<std::int64_t>(0));
  r.job_id = TRY(st.get<std::string>(1));
  r.segment_id = TRY(st.get<std::int64_t>(2));
  r.start_char = TRY(st.get<std::int64_t>(3));
  r.end_char = TRY(st.get<std::int64_t>(4));
  r.start_ms = TRY(st.get<std::int64_t>(5));
  r.end_ms = TRY(st.get<std::int64_t>(6));
  r.entity_type = TRY(st.get<std::string>(7));
  r.user_confirmed = TRY(st.get<std::int64_t>(8)) != 0;
  r.covered_text = TRY(st.get<std::optional<std::string>>(9));
  return r;
}

}  // namespace

std::optional<std::string_view> utf16_slice(std::string_view text, std::int64_t start, std::int64_t end) {
  if (start < 0 || end < start) return std::nullopt;
  std::optional<std::size_t> from;
  std::int64_t units = 0;
  std::size_t i = 0;
  for (;;) {
    // Both ends are tested before the end of the text, so a range may finish at the last
    // character, and an empty range there gives an empty slice, not none.
    if (units == start) from = i;
    if (units == end) return text.substr(*from, i - *from);
    if (units > end || i >= text.size()) return std::nullopt;
    const std::size_t n = util::utf8_sequence_length(text.substr(i));
    // An ill-formed byte is one unit, as utf16_length counts it.
    units += n == 4 ? 2 : 1;
    i += n == 0 ? 1 : n;
    // The last character stepped over start. With one letter and then a four-byte character, the
    // units run 0, 1, 3: range 1 to 3 gives the four bytes, while start 2 ends here.
    if (units > start && !from) return std::nullopt;
  }
}

bool redaction_lines_up(std::int64_t start_char, std::int64_t end_char, const std::optional<std::string>& covered_text,
                        std::string_view segment_text) {
  if (!covered_text) return false;
  const auto slice = utf16_slice(segment_text, start_char, end_char);
  return slice && *slice == *covered_text;
}

bool redaction_lines_up(const RedactionRow& row, std::string_view segment_text) {
  return redaction_lines_up(row.start_char, row.end_char, row.covered_text, segment_text);
}

Result<std::vector<RedactionRow>> list_redactions(Conn& conn, std::string_view job_id) {
  auto st = TRY_CTX(conn.prepare("SELECT id, job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
                                 "user_confirmed, covered_text FROM redactions WHERE job_id = ?1 "
                                 "ORDER BY segment_id ASC, start_char ASC"),
                    "prepare list_redactions");
  TRY_CTX(st.bind(1, job_id), "query list_redactions");
  std::vector<RedactionRow> rows;
  for (;;) {
    if (!TRY_CTX(st.step(), "query list_redactions")) break;
    rows.push_back(TRY_CTX(read_row(st), "decode list_redactions row"));
  }
  return rows;
}

}  // namespace talvora_offline_lib::db
