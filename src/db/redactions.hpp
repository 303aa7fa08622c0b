#pragma once
// The shared reader of table `redactions`: the span-based redaction records of a job, as the job
// reader and the transcript exports see them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {

// One row of `redactions`. Offsets are UTF-16 code units of the segment text, end exclusive, as
// stored (not clamped: the exports' splice treats offsets past the end as the end).
struct RedactionRow {
  std::int64_t id = 0;
  std::string job_id;
  std::int64_t segment_id = 0;
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string entity_type;
  bool user_confirmed = false;
  // The segment's edit_version whose text the offsets address; none for rows stored before it was
  // kept (or imported), which are taken to fit.
  std::optional<std::int64_t> edit_version;
  bool operator==(const RedactionRow&) const = default;
};

// The job's rows ordered by segment id, then start; an unknown job has none. Errors:
// "prepare list_redactions: {}", "query list_redactions: {}", "decode list_redactions row: {}".
Result<std::vector<RedactionRow>> list_redactions(Conn& conn, std::string_view job_id);

}  // namespace talvora_offline_lib::db
