/*
 * Registers the job commands the front end calls and builds the context the job operations run on.
 * Each handler takes its arguments from CommandArgs, calls one operation on the job store or the
 * hardware probe, and turns the answer into JSON; a TRY that fails ends the handler with that
 * error. Handlers whose work can be stopped, can time out or must claim its answer build the
 * context from the command's arguments as well, the others from AppState alone or straight from
 * its members. Registration itself runs none of this work.
 */
#include "jobs/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/db_state.hpp"
#include "jobs/documents.hpp"
#include "jobs/enqueue.hpp"
#include "jobs/listing.hpp"
#include "jobs/manage.hpp"
#include "jobs/probe.hpp"
#include "jobs/queue.hpp"
#include "jobs/resources.hpp"
#include "jobs/retry.hpp"
#include "models/models_folder.hpp"
#include "platform/system_probe.hpp"
#include "util/json_fields.hpp"

namespace talvora_offline_lib::jobs {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

// Holds the paths for one probe_media_durations call, which needs no job, database or other
// process state.
struct ProbeMediaDurationsRequest {
  std::vector<std::string> paths;
};

constexpr auto kProbeMediaDurationsFields = util::json::fields<ProbeMediaDurationsRequest>(
    "struct ProbeMediaDurationsRequest", util::json::required("paths", &ProbeMediaDurationsRequest::paths));

Status decode_json(const util::json::Value& v, ProbeMediaDurationsRequest& out) {
  return util::json::decode_fields(v, out, kProbeMediaDurationsFields);
}

// Shapes the answer of commands that make a job as {"job_id": "..."}. enqueue_job does not use it
// and answers with the bare id string, so the two shapes must not be swapped without changing what
// the front end reads.
Json id_object(const std::string& id) {
  Json o = Json::object();
  o["job_id"] = id;
  return o;
}

}  // namespace

// Builds a context tied to no command: `cancel` and `deadline` keep the defaults of JobContext,
// and those defaults are also what the installed-model check is given.
JobContext job_context(const AppState& state) {
  JobContext ctx;
  ctx.db = state.db;
  ctx.queue = state.queue;
  ctx.settings = state.settings;
  ctx.events = state.events;
  ctx.data_dir = state.data_dir;
  ctx.media = state.media_access;
  ctx.model_installed = models::looked_once(state.data_dir, ctx.cancel, ctx.deadline);
  return ctx;
}

JobContext job_context(const AppState& state, const CommandArgs& args) {
  JobContext ctx = job_context(state);
  ctx.cancel = args.cancel();
  ctx.deadline = args.deadline();
  // Made a second time on purpose: the check from the plain overload was given the default token
  // and deadline, so without this line a stopped or timed-out command would not reach it.
  ctx.model_installed = models::looked_once(state.data_dir, ctx.cancel, ctx.deadline);
  // Holds `args` by reference, so the context may be used only while the handler that owns the
  // arguments is still running; it must not be stored or handed to the queue.
  ctx.claim_answer = [&args] { return args.claim_answer(); };
  return ctx;
}

// The braces after the dispatch choice list the argument names, and each `a.get` below asks for a
// name from its own list, so the two change together. Commands that may have to wait on a user's
// file get a task of their own with a deadline; the rest use Dispatch::task.
void register_commands(app::CommandTable& table) {
  table.add("enqueue_job", app::OwnTask{app::deadlines::document}, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    auto request = TRY(a.get<EnqueueJobRequest>("request"));
    return Json(TRY(create_and_enqueue_job(job_context(s, a), std::move(request))));
  });

  table.add("enqueue_document_job", app::OwnTask{app::deadlines::document}, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    auto request = TRY(a.get<EnqueueDocumentJobRequest>("request"));
    return id_object(TRY(enqueue_document_job(job_context(s), request)));
  });

  table.add("probe_media_durations", app::OwnTask{app::deadlines::file_check}, {"request"}, [](const CommandArgs& a, AppState&) -> Result<Json> {
    auto request = TRY(a.get<ProbeMediaDurationsRequest>("request"));
    return probe_media_durations(request.paths, a.cancel(), a.deadline());
  });

  table.add("detect_hardware", Dispatch::task, {}, [](const CommandArgs&, AppState& s) -> Result<Json> {
    // Without a system probe the free space is given as 0 bytes, so detect_hardware still answers.
    const std::uint64_t free_disk = s.system_probe ? s.system_probe->free_disk_bytes(s.data_dir) : 0;
    return detect_hardware(default_resource_probe(), free_disk);
  });

  table.add("list_jobs", Dispatch::task, {},
            [](const CommandArgs&, AppState& s) -> Result<Json> { return list_jobs_body(*s.db); });

  // Whether the media can be played is asked of a file that may lie on a mount that stopped
  // answering.
  table.add("get_job", app::OwnTask{app::deadlines::file_check}, {"jobId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              return get_job_body(*s.db, TRY(a.get<std::string>("jobId")), a.cancel(), a.deadline());
            });

  table.add("get_word_at", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    return get_word_at(*s.db, TRY(a.get<GetWordAtRequest>("request")));
  });

  table.add("rename_job", Dispatch::task, {"jobId", "name"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    auto job_id = TRY(a.get<std::string>("jobId"));
    auto name = TRY(a.get<std::string>("name"));
    TRY(rename_job(job_context(s), job_id, name));
    // A null body means the command succeeded and has nothing to return; failures have already
    // left through TRY.
    return Json(nullptr);
  });

  table.add("cancel_job", Dispatch::task, {"jobId"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    return Json(TRY(cancel_job(job_context(s), TRY(a.get<std::string>("jobId")))));
  });

  // Which jobs still use the media is judged from the files their paths name, which may lie on a
  // mount that stopped answering.
  table.add("delete_job", app::OwnTask{app::deadlines::file_check}, {"jobId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              TRY(delete_job_and_files(job_context(s, a), TRY(a.get<std::string>("jobId"))));
              return Json(nullptr);
            });

  // The source file is looked at before the job is queued again.
  table.add("retry_job", app::OwnTask{app::deadlines::file_check}, {"jobId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              TRY(retry_job(job_context(s, a), TRY(a.get<std::string>("jobId"))));
              return Json(nullptr);
            });

  // The source file is looked at and probed with ffmpeg before the new job is made.
  table.add("transcribe_again", app::OwnTask{app::deadlines::document}, {"request"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              auto request = TRY(a.get<TranscribeAgainRequest>("request"));
              return id_object(TRY(transcribe_again(job_context(s, a), request)));
            });
}

}  // namespace talvora_offline_lib::jobs
