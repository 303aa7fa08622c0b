#pragma once
// The shell's own commands: export_diagnostics, take_pending_job_links, take_pending_open_files,
// take_pending_notices.
#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::app {
class CommandTable;
class PendingJobLinks;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::startup {

void register_shell_commands(app::CommandTable& table);

// Body of `take_pending_job_links`: empties the queue, then drops (on the blocking pool, under the
// database lock) every link whose job is not in the library, and answers the rest as
// [{"job_id": ..., "seconds": ...}]. With nothing pending the database is not touched. A dropped
// link is gone for good, even when its job appears later. Errors: "db mutex: {}",
// "job link lookup: {}".
Result<nlohmann::ordered_json> take_pending_job_links(app::PendingJobLinks& pending, const db::DbState& db);

}  // namespace talvora_offline_lib::startup
