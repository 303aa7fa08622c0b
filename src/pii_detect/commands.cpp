/*
 * Runs the detection driver for one job or for a list of jobs and returns the outcome as JSON.
 * Both commands decode their request before they ask for a compute permit, so a malformed request
 * fails without waiting for one. The permit stays held while the driver works, which in a batch
 * means the whole loop. A driver error ends the single command, whereas a batch writes it into
 * that job's row and goes on to the next job.
 */
#include "pii_detect/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/transcription_events.hpp"
#include "compute/gate.hpp"
#include "pii_detect/driver.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;
namespace detect = talvora_offline_lib::pii_detect;
using talvora_offline_lib::pii::EntityStatus;
constexpr std::string_view kLogTarget = "talvora_offline_lib::pii_detect";

Result<std::string> decode_job_id(const json::Value& v) {
  json::RecordReader r(v, "struct JobIdRequest", {"job_id"});
  std::string job_id;
  TRY(r.required("job_id", job_id));
  TRY(r.finish());
  return job_id;
}

Result<std::vector<std::string>> decode_job_ids(const json::Value& v) {
  json::RecordReader r(v, "struct BulkRunRequest", {"job_ids"});
  std::vector<std::string> ids;
  TRY(r.required("job_ids", ids));
  TRY(r.finish());
  return ids;
}

// Fetches the raw JSON first and decodes it second, so that a decoding error can be reported
// through `invalid_args` against the argument name "request". The return type is the decoder's
// own.
template <typename F>
auto decode_request(const CommandArgs& args, F decode) -> decltype(decode(std::declval<const json::Value&>())) {
  const json::Value v = TRY(args.get<json::Value>("request"));
  auto decoded = decode(v);
  if (!decoded) return err(args.invalid_args("request", decoded.error()));
  return decoded;
}

void emit_batch_progress(AppState& s, double percent, std::optional<std::string> job_id) {
  if (s.events) app::emit_transcription_event(*s.events, app::event::Progress{"pii-detect", percent, std::move(job_id)});
}

Result<Json> run_pii_detection(const CommandArgs& a, AppState& s) {
  const std::string job_id = TRY(decode_request(a, decode_job_id));
  auto permit = TRY(compute::take_permit(s.compute_gate.get(), a.cancel(), a.deadline()));
  auto result = detect::pii_detection_driver(job_id, s, detect::installed_driver_passes(), a.cancel(), a.deadline());
  // Given back before the error check and the JSON conversion, neither of which needs compute.
  permit.release();
  if (!result) return err(result.error());
  Json state = to_ordered_json(result->state);
  return Json{{"state", std::move(state)}, {"report", detect::to_ordered_json(result->report)}};
}

Result<Json> bulk_run_pii_detection(const CommandArgs& a, AppState& s) {
  const std::vector<std::string> job_ids = TRY(decode_request(a, decode_job_ids));
  auto permit = TRY(compute::take_permit(s.compute_gate.get(), a.cancel(), a.deadline()));
  const detect::DriverPasses passes = detect::installed_driver_passes();
  Json results = Json::array();
  std::uint64_t total_created = 0;
  const double n = static_cast<double>(job_ids.size());
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    const std::string& job_id = job_ids[i];
    // Sent before the job starts, so it counts finished jobs: four jobs give 0, 25, 50 and 75, and
    // the 100 after the loop carries no job id. An empty list never reaches this division and
    // still sends the 100.
    emit_batch_progress(s, static_cast<double>(i) / n * 100.0, job_id);
    auto result = detect::pii_detection_driver(job_id, s, passes, a.cancel(), a.deadline());
    Json item;
    item["job_id"] = job_id;
    if (result) {
      std::uint64_t coded = 0;
      // Counts coded entities in the job's whole resulting state, while `created` comes from this
      // run's report, so the two numbers can differ.
      for (const auto& e : result->state.entities) coded += e.status == EntityStatus::coded ? 1 : 0;
      total_created += result->report.created;
      item["created"] = result->report.created;
      item["coded_entities"] = coded;
      item["error"] = nullptr;
    } else {
      TLOG_WARN(kLogTarget, "bulk pii detection failed: " + result.error(), {"job_id", job_id});
      // A failed job keeps the same keys with zero counts, so rows have one shape, and it adds
      // nothing to `total_created`.
      item["created"] = 0;
      item["coded_entities"] = 0;
      item["error"] = result.error();
    }
    results.push_back(std::move(item));
  }
  emit_batch_progress(s, 100.0, std::nullopt);
  permit.release();
  return Json{{"results", std::move(results)}, {"total_created", total_created}};
}

}  // namespace

void register_commands(app::CommandTable& table) {
  table.add("run_pii_detection", app::OwnTask{app::deadlines::model_work}, {"request"}, run_pii_detection);
  table.add("bulk_run_pii_detection", app::OwnTask{app::deadlines::model_work}, {"request"}, bulk_run_pii_detection);
}

}  // namespace talvora_offline_lib::pii_detect
