/*
 * Compares a segment's stored edit_version with the caller's expected one through one SELECT on
 * the caller's connection.
 */
#include "editing/edit_version_check.hpp"

#include <string>

namespace talvora_offline_lib::editing {

Status check_edit_version(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                          std::optional<std::int64_t> expected) {
  if (!expected) return {};
  auto st = TRY_CTX(conn.prepare("SELECT edit_version FROM segments WHERE id = ?1 AND job_id = ?2"),
                    "read edit_version");
  TRY_CTX(st.bind_all(segment_id, job_id), "read edit_version");
  if (!TRY_CTX(st.step(), "read edit_version")) return {};
  const auto stored = TRY_CTX(st.get<std::int64_t>(0), "read edit_version");
  // Any difference refuses, a lower stored number too: expected 4 passes on 4 and fails on 5 or 3.
  if (stored != *expected) return err(std::string(kChangedElsewhere));
  return {};
}

}  // namespace talvora_offline_lib::editing
