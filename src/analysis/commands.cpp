/*
 * Connects the front end's analysis commands to the functions that do the work. Each handler
 * decodes its arguments, calls one function with the shared application state and returns JSON or
 * the error it was given. The two commands that call the model get a task of their own with a
 * long-work deadline, while the status commands use the ordinary task dispatch.
 */
#include "analysis/commands.hpp"

#include <nlohmann/json.hpp>

#include "analysis/analysis_run.hpp"
#include "analysis/suggestions.hpp"
#include "analysis/summary.hpp"
#include "analysis/translation.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace talvora_offline_lib::analysis {
namespace {

namespace json = util::json;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

// Decodes the `request` argument with the record table; a failure is the dispatcher's
// invalid-args text.
template <typename R, typename Table>
Result<R> request_of(const CommandArgs& args, const Table& table) {
  // Two failures are possible: the argument cannot be fetched, or its fields do not fit the table.
  // Only the second is worded here.
  const json::Value v = TRY(args.get<json::Value>("request"));
  R out;
  if (auto st = json::decode_fields(v, out, table); !st) return err(args.invalid_args("request", st.error()));
  return out;
}

struct JobRequest {
  std::string job_id;
  std::optional<std::string> remote_consent_once;
};
// Ties the JSON member names to the struct's fields. The struct name in the text is independent of
// the C++ type's name, so renaming JobRequest does not change it.
constexpr auto kSummarizeFields =
    json::fields<JobRequest>("struct SummarizeJobRequest", json::required("job_id", &JobRequest::job_id),
                             json::optional("remote_consent_once", &JobRequest::remote_consent_once));

// Both flags start as true, and the table below lets a request leave them out; job_id is required.
struct AnalyzeRequest {
  std::string job_id;
  bool vocab = true;
  bool speakers = true;
  std::optional<std::string> remote_consent_once;
};
constexpr auto kAnalyzeFields = json::fields<AnalyzeRequest>(
    "struct AnalyzeTranscriptRequest", json::required("job_id", &AnalyzeRequest::job_id),
    json::defaulted("vocab", &AnalyzeRequest::vocab), json::defaulted("speakers", &AnalyzeRequest::speakers),
    json::optional("remote_consent_once", &AnalyzeRequest::remote_consent_once));

}  // namespace

// Command names, argument names and the JSON members form the contract with the front end, so a
// rename here needs the same change in its callers.
void register_commands(app::CommandTable& table) {
  // Both wait for the compute permit and then for the model: never on the task pool.
  table.add("summarize_job", app::OwnTask{app::deadlines::model_work}, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto request = TRY(request_of<JobRequest>(args, kSummarizeFields));
              return summarize_job(state, request.job_id, request.remote_consent_once, args.cancel(), args.deadline());
            });
  table.add("analyze_transcript", app::OwnTask{app::deadlines::model_work}, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto request = TRY(request_of<AnalyzeRequest>(args, kAnalyzeFields));
              // The deadline comes before the cancel token here, the reverse of the summarize_job
              // call above.
              auto outcome = TRY(run_transcript_analysis(state, request.job_id, request.vocab, request.speakers,
                                                         request.remote_consent_once, args.deadline(), args.cancel()));
              return outcome_json(outcome);
            });
  // Takes jobId as a direct argument, not inside a request object.
  table.add("get_pending_analysis", Dispatch::task, {"jobId"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto job_id = TRY(args.get<std::string>("jobId"));
              return get_pending_analysis(state, job_id);
            });
  table.add("cancel_analysis", Dispatch::task, {"jobId"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto job_id = TRY(args.get<std::string>("jobId"));
              // Success carries no data, so the reply is null whether or not a run was stopped.
              TRY(cancel_analysis(state, job_id));
              return Json(nullptr);
            });
  register_suggestion_commands(table);
  register_translation_commands(table);
}

}  // namespace talvora_offline_lib::analysis
