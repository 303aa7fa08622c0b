/*
 * Looks up single segment rows by id and job, and rewrites a job's positions as a gapless run from
 * 0. The reads turn an absent row into an error, so a caller that gets a value knows the segment
 * belongs to that job.
 */
#include "editing/segment_rows.hpp"

#include <fmt/format.h>

#include <vector>

namespace talvora_offline_lib::editing {
namespace {

std::string no_segment(std::string_view job_id, std::int64_t segment_id) {
  return fmt::format("no segment {} in job {}", segment_id, job_id);
}

}  // namespace

Result<std::int64_t> read_position(db::Conn& conn, std::string_view job_id, std::int64_t segment_id) {
  auto st = TRY(conn.prepare("SELECT position FROM segments WHERE id = ?1 AND job_id = ?2"));
  TRY(st.bind_all(segment_id, job_id));
  // The id is matched together with the job, so a segment that exists under another job is refused
  // just like one that does not exist.
  if (!TRY(st.step())) return err(no_segment(job_id, segment_id));
  return st.get<std::int64_t>(0);
}

Result<std::int64_t> read_edit_version(db::Conn& conn, std::string_view job_id, std::int64_t segment_id) {
  auto st = TRY(conn.prepare("SELECT edit_version FROM segments WHERE id = ?1 AND job_id = ?2"));
  TRY(st.bind_all(segment_id, job_id));
  if (!TRY(st.step())) return err(no_segment(job_id, segment_id));
  return st.get<std::int64_t>(0);
}

Result<PositionAndSource> read_position_and_source(db::Conn& conn, std::string_view job_id, std::int64_t segment_id) {
  auto st = TRY(conn.prepare("SELECT position, source FROM segments WHERE id = ?1 AND job_id = ?2"));
  TRY(st.bind_all(segment_id, job_id));
  if (!TRY(st.step())) return err(no_segment(job_id, segment_id));
  return PositionAndSource{TRY(st.get<std::int64_t>(0)), TRY(st.get<std::string>(1))};
}

// Ids are collected before the first update, so no cursor walks the table by `position` while that
// column changes. Stored positions 0, 2, 5 become 0, 1, 2.
Status renumber_positions(db::Conn& conn, std::string_view job_id) {
  std::vector<std::int64_t> ids;
  {
    auto query = TRY_CTX(conn.prepare("SELECT id FROM segments WHERE job_id = ?1 ORDER BY position"), "prepare repack");
    TRY_CTX(query.bind_all(job_id), "query repack");
    while (TRY_CTX(query.step(), "query repack")) ids.push_back(TRY_CTX(query.get<std::int64_t>(0), "collect repack"));
  }
  auto update = TRY_CTX(conn.prepare("UPDATE segments SET position = ?1 WHERE id = ?2 AND job_id = ?3"),
                        "repack position");
  // Ascending order matters: with distinct, non-negative positions a row only moves down or stays,
  // and never onto a position a later row still holds.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TRY_CTX(update.bind_all(static_cast<std::int64_t>(i), ids[i], job_id), "repack position");
    TRY_CTX(update.exec(), "repack position");
  }
  return {};
}

}  // namespace talvora_offline_lib::editing
