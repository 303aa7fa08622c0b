#pragma once
// The diarizer's front-end command: `get_speaker_model_status`, which feeds the one-time offer to
// download the int8 speaker model.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}
namespace talvora_offline_lib::settings {
class SettingsState;
}

namespace talvora_offline_lib::pipeline::diarization {

void register_commands(app::CommandTable& table);

// {state: "ready" | "upgrade" | "stand_in" | "missing", model_id: "nemotron-3-diarization-int8",
// size_bytes: catalog bytes of the model and its weights part}. Reads the settings and the files
// only, every look at the models folder waiting with `cancel`; never fails.
nlohmann::ordered_json speaker_model_status(const std::filesystem::path& data_dir,
                                            const settings::SettingsState* settings,
                                            const util::runtime::CancellationToken& cancel);

}  // namespace talvora_offline_lib::pipeline::diarization
