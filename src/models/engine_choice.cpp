/*
 * Picks the speech model id for a job from the engine setting, the job's languages and what is
 * installed. resolve_job_engine reads the setting and passes it to choose_model, which weighs
 * Parakeet against the best installed whisper model. An id comes back even when nothing is
 * installed, so it is no proof that the model is there.
 */
#include "models/engine_choice.hpp"

#include <algorithm>
#include <array>

#include "settings/settings_state.hpp"

namespace talvora_offline_lib::models {
namespace {

constexpr std::array<std::string_view, 25> kParakeetLanguages = {
    "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
    "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk"};

// An empty function and a failed look both count as not installed, so choosing a model cannot
// fail.
bool installed_ok(const ModelInstalledFn& installed, std::string_view id) {
  if (!installed) return false;
  auto r = installed(id);
  return r && *r;
}

}  // namespace

bool parakeet_covers(std::span<const std::string> languages) {
  return std::all_of(languages.begin(), languages.end(), [](const std::string& code) {
    if (code == "el" || code == "sv") return false;
    return std::find(kParakeetLanguages.begin(), kParakeetLanguages.end(), code) != kParakeetLanguages.end();
  });
}

std::string whisper_candidate(const ModelInstalledFn& installed) {
  for (std::string_view id : {kWhisperTurbo, kWhisperMedium, kWhisperSmall})
    if (installed_ok(installed, id)) return std::string(id);
  return {};
}

std::string choose_model(std::string_view engine, std::span<const std::string> languages,
                         const ModelInstalledFn& installed) {
  const std::string whisper = whisper_candidate(installed);
  if (engine == "parakeet" && parakeet_covers(languages)) {
    // With "de" and only whisper-medium installed this gives whisper-medium; with neither
    // installed, Parakeet's id. A list of "de" and "el" does not get here.
    if (installed_ok(installed, kParakeetUltra) || whisper.empty()) return std::string(kParakeetUltra);
    return whisper;
  }
  return whisper.empty() ? std::string(kWhisperTurbo) : whisper;
}

std::string resolve_job_engine(const settings::SettingsState* settings, const ModelInstalledFn& installed,
                               std::span<const std::string> languages) {
  const std::string engine = settings ? settings->read().asr_engine : std::string("whisper");
  return choose_model(engine, languages, installed);
}

}  // namespace talvora_offline_lib::models
