#pragma once
// Row reads and writes that several segment edits share. Each runs inside the caller's
// transaction and opens none.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::editing {

// The segment's `position`. Errors: SQLite's, or "no segment {id} in job {job_id}" (the caller adds
// its context).
Result<std::int64_t> read_position(db::Conn& conn, std::string_view job_id, std::int64_t segment_id);

// The segment's `edit_version`; errors as read_position's.
Result<std::int64_t> read_edit_version(db::Conn& conn, std::string_view job_id, std::int64_t segment_id);

struct PositionAndSource {
  std::int64_t position = 0;
  std::string source;
};
// Errors as read_position's.
Result<PositionAndSource> read_position_and_source(db::Conn& conn, std::string_view job_id, std::int64_t segment_id);

// Gives the job's segments the positions 0, 1, 2 … in their present order. Errors:
// "prepare repack: {}", "query repack: {}", "collect repack: {}", "repack position: {}".
Status renumber_positions(db::Conn& conn, std::string_view job_id);

}  // namespace talvora_offline_lib::editing
