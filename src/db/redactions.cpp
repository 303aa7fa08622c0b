#include "db/redactions.hpp"

namespace talvora_offline_lib::db {
namespace {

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
  r.edit_version = TRY(st.get<std::optional<std::int64_t>>(9));
  return r;
}

}  // namespace

Result<std::vector<RedactionRow>> list_redactions(Conn& conn, std::string_view job_id) {
  auto st = TRY_CTX(conn.prepare("SELECT id, job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
                                 "user_confirmed, edit_version FROM redactions WHERE job_id = ?1 "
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
