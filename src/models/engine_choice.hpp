#pragma once
// The speech model ids and the choice of the model that transcribes a job (the engine setting and
// the job's languages).
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "models/model_ids.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::settings {
class SettingsState;
}

namespace talvora_offline_lib::models {

// Whether every file of a model lies in the models folder. An error counts as "not installed".
using ModelInstalledFn = std::function<Result<bool>(std::string_view model_id)>;

// The Parakeet model is used only when every code is one it writes well: one of its 25 codes, and
// neither el nor sv. Byte comparison; an empty list passes.
bool parakeet_covers(std::span<const std::string> languages);

// The first installed of turbo, medium and small; empty when none is.
std::string whisper_candidate(const ModelInstalledFn& installed);

// The model for `engine` ("parakeet" exactly selects Parakeet) and the job's languages. With
// nothing installed this is the chosen engine's preferred model, although it is missing.
std::string choose_model(std::string_view engine, std::span<const std::string> languages,
                         const ModelInstalledFn& installed);

// choose_model with the engine setting (`asr_engine`); no settings state means "whisper".
std::string resolve_job_engine(const settings::SettingsState* settings, const ModelInstalledFn& installed,
                               std::span<const std::string> languages);

}  // namespace talvora_offline_lib::models
