/*
 * Connects the control check to the command table: the handler reads a request record that holds
 * `job_id`, runs the check under the command's own cancel token and deadline, and answers the
 * resulting state as ordered JSON.
 */
#include "pii_detect/control_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "pii_detect/control.hpp"
#include "util/json.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

using Json = nlohmann::ordered_json;

Result<Json> run_pii_control(const app::CommandArgs& a, app::AppState& s) {
  const util::json::Value v = TRY(a.get<util::json::Value>("request"));
  util::json::RecordReader r(v, "struct JobIdRequest", {"job_id"});
  std::string job_id;
  Status read = r.required("job_id", job_id);
  // Skipped after a failed read, so the error about `job_id` is the one reported.
  if (read) read = r.finish();
  if (!read) return err(a.invalid_args("request", read.error()));
  const auto state = TRY(pii_control_run(s, job_id, a.cancel(), a.deadline()));
  return talvora_offline_lib::pii::to_ordered_json(state);
}

}  // namespace

void register_control_commands(app::CommandTable& table) {
  table.add("run_pii_control", app::OwnTask{app::deadlines::model_work}, {"request"}, run_pii_control);
}

}  // namespace talvora_offline_lib::pii_detect
