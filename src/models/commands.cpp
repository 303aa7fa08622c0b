#include "models/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "models/catalog.hpp"
#include "models/download_text.hpp"
#include "models/free_space.hpp"
#include "models/models_folder.hpp"
#include "models/speech_models.hpp"
#include "models/whisper_file.hpp"
#include "platform/system_probe.hpp"
#include "settings/settings_state.hpp"
#include "util/json_fields.hpp"
#include "util/outside_path.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::models {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

// status_json and files_json are called only by list_models, which runs inside util::outside::run.
Json status_json(const std::filesystem::path& path, bool ready) {
  Json status;
  status["state"] = ready ? "ready" : "missing";
  if (!ready) {
    status["path"] = nullptr;
    status["size_bytes"] = nullptr;
    return status;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);  // runs off the command thread
  status["path"] = util::text::lossy_path_text(path);
  status["size_bytes"] = ec ? 0 : size;
  return status;
}

// Every file the model needs, and whether each is in the folder.
Json files_json(const std::filesystem::path& folder, std::string_view id) {
  Json files = Json::array();
  for (const ModelEntry* e : model_files(id)) {
    Json f;
    f["filename"] = e->filename;
    f["present"] = model_file_present(folder / std::string(e->filename));  // runs inside a wait on the models folder
    files.push_back(std::move(f));
  }
  return files;
}

// Every catalog row with its install state: [{spec, status {state, path, size_bytes[, problem]},
// download_bytes, files [{filename, present}], folder}, ...] in catalog order. A whisper file whose
// header does not fit its name is not ready; `problem` then says why. Every look takes no token: the
// command calls this only inside its util::outside wait.
Result<Json> list_models(const std::filesystem::path& app_data_dir) {
  Json rows = Json::array();
  for (const ModelEntry& entry : catalog()) {
    const std::filesystem::path folder = TRY(models_dir(app_data_dir));  // runs inside a wait on the models folder
    const bool ready = TRY(model_installed(app_data_dir, entry.id));  // runs inside a wait on the models folder
    // A whisper file that is there but would not load says why (and under which name it would).
    const bool there = !ready && model_files_present(folder, entry.id);  // runs inside a wait on the models folder
    const std::optional<std::string> refusal =
        there ? whisper_file_refusal(entry.id, folder) : std::nullopt;  // runs inside a wait on the models folder
    // A whisper file that loads but is another model than its name says is shown as what it is.
    const std::optional<std::string> holds =
        ready ? whisper_file_stand_in(entry.id, folder) : std::nullopt;  // runs inside a wait on the models folder
    Json row;
    row["spec"] = entry_to_json(entry);
    row["status"] = status_json(folder / std::string(entry.filename), ready);
    if (refusal) row["status"]["problem"] = *refusal;
    if (holds) row["status"]["holds"] = *holds;
    row["download_bytes"] = download_bytes(entry.id);
    row["files"] = files_json(folder, entry.id);
    row["folder"] = util::text::lossy_path_text(folder);
    rows.push_back(std::move(row));
  }
  return rows;
}

constexpr auto kDownloadModelFields = util::json::fields<DownloadModelRequest>(
    "struct DownloadModelRequest", util::json::required("model_id", &DownloadModelRequest::model_id));

}  // namespace

Status decode_json(const util::json::Value& v, DownloadModelRequest& out) {
  return util::json::decode_fields(v, out, kDownloadModelFields);
}

Result<Json> download_model(std::string_view model_id, const FetchModelFile& fetch) {
  const auto files = model_files(model_id);
  if (files.empty()) return err(fmt::format("unknown model {}", model_id));
  DownloadProgressGroup group{.model_id = std::string(model_id), .bytes_before = 0, .total_bytes = 0};
  for (const ModelEntry* e : files) group.total_bytes += e->size_bytes;

  std::optional<DownloadOutcome> first;
  for (const ModelEntry* e : files) {
    DownloadOutcome outcome = TRY(fetch(e->id, group));
    if (!first) first = std::move(outcome);
    group.bytes_before += e->size_bytes;
  }
  Json j;
  j["model_id"] = first->model_id;
  j["path"] = first->path;
  j["size_bytes"] = first->bytes;
  j["sha256"] = first->sha256;
  j["wall_ms"] = first->elapsed_ms;
  return j;
}

void register_commands(app::CommandTable& table) {
  register_free_space_commands(table);
  // The models folder may lie on a mount that stopped answering: both looks at it run through
  // util::outside, bounded by the command's token and deadline.
  table.add("list_models", app::OwnTask{app::deadlines::file_check}, {}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    return util::outside::run_result(
        "look at the models folder", [data_dir = s.data_dir] { return list_models(data_dir); }, a.cancel(),
        a.deadline());
  });

  table.add("download_model", app::OwnTask{app::deadlines::library_work}, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto request = TRY(a.get<DownloadModelRequest>("request"));
    const DownloadOptions options{.app_data_dir = s.data_dir,
                                  .events = s.events.get(),
                                  .probe = s.system_probe,
                                  .cancel = a.cancel(),
                                  .ca_file = model_ca_file_from_env()};
    return download_model(request.model_id, [&](std::string_view file_id, const DownloadProgressGroup& group) {
      return download_model_file(file_id, group, options);
    });
  });

  table.add("get_speech_models", app::OwnTask{app::deadlines::file_check}, {}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const std::string engine = s.settings->read().asr_engine;
    const std::uint64_t total_mib = s.system_probe ? s.system_probe->total_memory_bytes() >> 20 : 0;
    return util::outside::run(
        "look at the models folder",
        [data_dir = s.data_dir, engine, total_mib, cancel = a.cancel()] {
          return to_json(speech_model_list(data_dir, engine, total_mib, cancel));
        },
        a.cancel(), a.deadline());
  });
}

}  // namespace talvora_offline_lib::models
