/*
 * Answers how much room is left on the data folder's volume. The registered command takes the
 * folder and the probe from the application state, free_space_info measures and formats, and
 * to_json turns the result into the reply.
 */
#include "models/free_space.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "models/catalog.hpp"
#include "models/download.hpp"
#include "platform/system_probe.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::models {

Result<FreeSpaceInfo> free_space_info(const std::filesystem::path& data_dir, const platform::SystemProbe* probe) {
  if (data_dir.empty()) return err("app_data_dir: the application data folder is not known");
  FreeSpaceInfo info;
  info.free_bytes = probe ? probe->free_disk_bytes(data_dir) : free_disk_bytes_at(data_dir);
  info.free_human = format_size(info.free_bytes);
  info.threshold_human = format_size(info.threshold_bytes);
  info.data_dir = util::text::lossy_path_text(data_dir);
  return info;
}

nlohmann::ordered_json to_json(const FreeSpaceInfo& info) {
  // ordered_json keeps insertion order, so these assignments fix the order of the reply's fields;
  // plain json would sort them by name.
  nlohmann::ordered_json j;
  j["free_bytes"] = info.free_bytes;
  j["free_human"] = info.free_human;
  j["threshold_bytes"] = info.threshold_bytes;
  j["threshold_human"] = info.threshold_human;
  j["data_dir"] = info.data_dir;
  return j;
}

void register_free_space_commands(app::CommandTable& table) {
  table.add("get_free_space", app::Dispatch::task, {},
            [](const app::CommandArgs&, app::AppState& s) -> Result<nlohmann::ordered_json> {
              // An unknown data folder ends the command here with free_space_info's error; a null
              // probe is accepted.
              const FreeSpaceInfo info = TRY(free_space_info(s.data_dir, s.system_probe.get()));
              return to_json(info);
            });
}

}  // namespace talvora_offline_lib::models
