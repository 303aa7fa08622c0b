#pragma once
// The guard against lost updates between editors of one transcript (the user in the editor, an
// assistant through its tools): an edit request may carry the `edit_version` its sender last saw,
// and the edit is refused when the stored segment has moved on since.
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::editing {

inline constexpr std::string_view kChangedElsewhere =
    "The segment was changed by someone else; reload it and try again.";

// Inside the caller's transaction: with an expected version, reads the segment's `edit_version` and
// refuses with kChangedElsewhere when it differs. Without one, or when the job has no such segment
// (the caller's own step reports a missing row in its own words), it passes.
// Error: "read edit_version: {}" when the read fails.
Status check_edit_version(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                          std::optional<std::int64_t> expected);

}  // namespace talvora_offline_lib::editing
