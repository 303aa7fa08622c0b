#pragma once
// The front-end commands of the jobs module.
#include "jobs/job_context.hpp"

namespace talvora_offline_lib::app {
class CommandArgs;
class CommandTable;
struct AppState;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::jobs {

// The job operations' view of the process state.
JobContext job_context(const app::AppState& state);
// The same with the calling command's token, deadline and claim on its answer.
JobContext job_context(const app::AppState& state, const app::CommandArgs& args);

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::jobs
