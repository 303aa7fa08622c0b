/*
 * Tells the front end whether the speaker model is ready and how large its download is. The
 * registered handler runs speaker_model_status inside an outside-path wait bounded by the
 * command's token and deadline.
 */
#include "pipeline/diarization/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "models/catalog.hpp"
#include "pipeline/diarization/models.hpp"
#include "settings/settings_state.hpp"
#include "util/outside_path.hpp"

namespace talvora_offline_lib::pipeline::diarization {

nlohmann::ordered_json speaker_model_status(const std::filesystem::path& data_dir,
                                            const settings::SettingsState* settings,
                                            const util::runtime::CancellationToken& cancel) {
  const std::string engine = current_diarization_engine(settings);
  const ModelSituation situation = classify_model_situation(engine, check_diarizer_files(data_dir, cancel));
  std::uint64_t size = 0;
  // The model and its weights are separate catalog rows, so their sizes are added; an id without a
  // row adds nothing.
  for (std::string_view id : {kInt8ModelId, kInt8DataId}) {
    if (const auto* entry = models::catalog_entry(id)) size += entry->size_bytes;
  }
  nlohmann::ordered_json out;
  out["state"] = reported_state(situation);
  // Names the int8 model in every state, even when other files are in use, since that is the one
  // on offer.
  out["model_id"] = kInt8ModelId;
  out["size_bytes"] = size;
  return out;
}

void register_commands(app::CommandTable& table) {
  // The models folder may lie on a mount that stopped answering.
  table.add("get_speaker_model_status", app::OwnTask{app::deadlines::file_check}, {},
            [](const app::CommandArgs& a, app::AppState& s) -> Result<nlohmann::ordered_json> {
              // The closure holds its own copies of the path, settings pointer and token, so it
              // does not refer to the handler's arguments.
              return util::outside::run(
                  "look at the models folder",
                  [data_dir = s.data_dir, settings = s.settings, cancel = a.cancel()] {
                    return speaker_model_status(data_dir, settings.get(), cancel);
                  },
                  a.cancel(), a.deadline());
            });
}

}  // namespace talvora_offline_lib::pipeline::diarization
