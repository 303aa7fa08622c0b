// The front-end commands for paragraph styles, the reflow of a stored transcript and the media the
// editor plays. set_default_paragraph_style belongs to the settings commands.
#include <nlohmann/json.hpp>

#include <string>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/indexing_hooks.hpp"
#include "db/db_state.hpp"
#include "editing/commands.hpp"
#include "editing/paragraph_style.hpp"
#include "editing/playback.hpp"
#include "editing/reformat.hpp"
#include "editing/waveform.hpp"
#include "settings/settings_state.hpp"
#include "util/json.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::editing {

// The job's key is "jobId" here but "job_id" in the reformat request, so a sender must use each
// request's own spelling.
struct UpdateParagraphStyleRequest {
  std::string job_id;
  std::string style;
};

// Carries no style: reformat_job_paragraphs is given only the job id.
struct ReformatParagraphsRequest {
  std::string job_id;
};

Status decode_json(const util::json::Value& v, UpdateParagraphStyleRequest& out) {
  util::json::RecordReader r(v, "struct UpdateParagraphStyleRequest", {"jobId", "style"});
  TRY(r.required("jobId", out.job_id));
  TRY(r.required("style", out.style));
  return r.finish();
}

Status decode_json(const util::json::Value& v, ReformatParagraphsRequest& out) {
  util::json::RecordReader r(v, "struct ReformatParagraphsRequest", {"job_id"});
  TRY(r.required("job_id", out.job_id));
  return r.finish();
}

namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

// The old segment ids are gone with their embeddings: the job's index entries are made again.
void after_reflow(AppState& state, const std::string& job_id, const ReflowCounts& counts) {
  // A reflow that rewrote nothing skips the reindexing, and so does a state without an indexing
  // hook.
  if (counts.rewritten() && state.indexing) state.indexing->reindex_job(job_id);
}

// The command is dispatched as a task, so its database step is handed to the blocking pool and
// waited for. A failure there returns at once, before the index is touched.
Result<Json> update_paragraph_style_command(const CommandArgs& args, AppState& state) {
  const auto request = TRY(args.get<UpdateParagraphStyleRequest>("request"));
  // An unknown style text is not an error: "Speaker" is read as balanced.
  const auto style = read_paragraph_style(request.style);
  const ReflowCounts counts = TRY(util::runtime::run_blocking("update_paragraph_style", [&] {
    return state.db->with([&](db::Conn& c) { return update_job_paragraph_style(c, request.job_id, style); });
  }));
  // Runs after db->with has returned, so the reindexing is asked for once the database step is
  // over.
  after_reflow(state, request.job_id, counts);
  Json out = Json::object();
  out["segmentsBefore"] = counts.before;
  out["segmentsAfter"] = counts.after;
  out["appliedToExisting"] = counts.rewritten();
  return out;
}

// Follows the same path as update_paragraph_style_command, but answers in snake_case keys and
// without a flag for rewritten rows.
Result<Json> reformat_paragraphs_command(const CommandArgs& args, AppState& state) {
  const auto request = TRY(args.get<ReformatParagraphsRequest>("request"));
  const ReflowCounts counts = TRY(util::runtime::run_blocking("reformat_paragraphs", [&] {
    return state.db->with([&](db::Conn& c) { return reformat_job_paragraphs(c, request.job_id); });
  }));
  after_reflow(state, request.job_id, counts);
  Json out = Json::object();
  out["segments_before"] = counts.before;
  out["segments_after"] = counts.after;
  return out;
}

Result<Json> playback_source_command(const CommandArgs& args, AppState& state) {
  const auto job_id = TRY(args.get<std::string>("jobId"));
  // The stop token is the app's shutdown, not the command's cancel: the context is copied into a
  // detached playback copy job that can outlive this call.
  const PlaybackContext ctx{.data_dir = state.data_dir, .stop = state.shutdown};
  // Answers with the path to play, or an empty string when the job has no media path. Without a
  // media_access the path is still given, but nothing is granted.
  return Json(TRY(playback_source(*state.db, ctx, state.media_access.get(), job_id, args.cancel(), args.deadline())));
}

// {"count": n, "peaks": [[min, max], …]}, n = `count` (default 400).
Result<Json> waveform_peaks_command(const CommandArgs& args, AppState& state) {
  const auto job_id = TRY(args.get<std::string>("jobId"));
  const auto count = TRY(args.get_optional<std::uint32_t>("count")).value_or(kDefaultWaveformPeaks);
  // Here the command's own cancel and deadline apply, as the peaks are awaited within the call.
  const WaveformContext ctx{.data_dir = state.data_dir, .stop = args.cancel(), .deadline = args.deadline()};
  const auto peaks = TRY(job_waveform_peaks(*state.db, ctx, job_id, count));
  // peaks_to_json gives text, so it is parsed back into the Json value a command returns.
  return Json::parse(peaks_to_json(peaks));
}

}  // namespace

// The names listed with each command are the argument keys its handler reads. The two media
// commands get their own task with a deadline, and their handlers pass the command's deadline and
// cancel token on to the media work.
void register_paragraph_commands(app::CommandTable& table) {
  table.add("get_default_paragraph_style", Dispatch::task, {}, [](const CommandArgs&, AppState& s) -> Result<Json> {
    return Json(default_paragraph_style(*s.settings));
  });
  table.add("update_paragraph_style", Dispatch::task, {"request"}, update_paragraph_style_command);
  table.add("reformat_paragraphs", Dispatch::task, {"request"}, reformat_paragraphs_command);
  table.add("playback_source", app::OwnTask{app::deadlines::file_check}, {"jobId"}, playback_source_command);
  table.add("waveform_peaks", app::OwnTask{app::deadlines::media_read}, {"jobId", "count"}, waveform_peaks_command);
}

}  // namespace talvora_offline_lib::editing
