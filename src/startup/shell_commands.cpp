#include "app/shell_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/diagnostics.hpp"
#include "app/pending.hpp"
#include "db/db_state.hpp"

namespace talvora_offline_lib::app {

void register_shell_commands(CommandTable& table) {
  // Synchronous: the answer goes back once the archive is complete.
  table.add("export_diagnostics", Dispatch::sync, [](const CommandArgs& args, AppState&) -> Result<Json> {
    const auto dest = TRY(args.get<std::string>("dest"));
    return Json(TRY(export_diagnostics(dest)));
  });

  table.add("take_pending_job_links", Dispatch::task, [](const CommandArgs&, AppState& state) -> Result<Json> {
    return take_pending_job_links(*state.pending_job_links, *state.db);
  });

  table.add("take_pending_open_files", Dispatch::sync, [](const CommandArgs&, AppState& state) -> Result<Json> {
    return take_pending_open_files(*state.pending_open_files);
  });
}

}  // namespace talvora_offline_lib::app
