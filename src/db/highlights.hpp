#pragma once
// The shared reader of table `highlights`: a job's highlights as the editor, the job reader and the
// exports see them, with their ranges clamped to the text of their segment.
//
// Time unit: `created_at` of a highlight is whole seconds since the Unix epoch, unlike the
// millisecond timestamps of the other tables (jobs, word reviews). Readers pass it on as seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {

struct HighlightRow {
  std::int64_t id = 0;
  std::string job_id;
  std::int64_t segment_id = 0;
  std::int64_t start_char = 0;  // UTF-16 code units of the segment text, inclusive
  std::int64_t end_char = 0;    // exclusive
  std::string color;
  std::optional<std::string> note;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
};


// The job's highlights ordered by segment id, then start, each clamped to its segment's text. An
// unknown job has none. Errors: "prepare list_highlights: {}", "query list_highlights: {}",
// "decode list_highlights row: {}".
Result<std::vector<HighlightRow>> list_highlights(Conn& conn, std::string_view job_id);

}  // namespace talvora_offline_lib::db
