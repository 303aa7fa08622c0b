/*
 * Builds the answer to which speech models can be chosen, what is installed and what the next job
 * runs, then turns it into JSON. speech_model_list first settles on one whisper id, then has
 * speech_model_info describe that model and Parakeet. Failed looks at the models folder do not
 * surface as errors: they lower the answer to "not installed" or leave an optional part empty.
 */
#include "models/speech_models.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "models/catalog.hpp"
#include "models/engine_choice.hpp"
#include "models/models_folder.hpp"
#include "models/whisper_file.hpp"

namespace talvora_offline_lib::models {

std::vector<std::string> parakeet_languages() {
  // Follows the table's order; of its 25 codes 23 remain.
  std::vector<std::string> out;
  for (std::string_view code : kParakeetLanguageTable) {
    if (code != "el" && code != "sv") out.emplace_back(code);
  }
  return out;
}

Result<SpeechModelInfo> speech_model_info(const std::filesystem::path& app_data_dir, std::string_view id,
                                          const util::runtime::CancellationToken& cancel) {
  const ModelEntry* entry = catalog_entry(id);
  if (!entry) return err(fmt::format("unknown model {}", id));
  const bool installed = model_installed(app_data_dir, id, cancel).value_or(false);
  std::optional<std::string> holds;
  // An installed file can still be another model: a base file under the small model's name has 80
  // mel bins, 6 decoder layers and 8 heads, which meets the small model's minimums, so only holds
  // reveals it.
  if (installed) {
    if (const auto folder = models_dir(app_data_dir, cancel))
      holds = whisper_file_stand_in(id, *folder);  // runs inside a wait on the models folder
  }
  return SpeechModelInfo{.id = std::string(entry->id),
                         .label = std::string(entry->label),
                         .download_bytes = download_bytes(id),
                         .installed = installed,
                         .holds = std::move(holds)};
}

SpeechModelList speech_model_list(const std::filesystem::path& app_data_dir, std::string_view asr_engine,
                                  std::uint64_t total_memory_mib, const util::runtime::CancellationToken& cancel) {
  const models::ModelInstalledFn installed = [&](std::string_view id) {
    return model_installed(app_data_dir, id, cancel);
  };
  const std::string candidate = models::whisper_candidate(installed);
  // Without a candidate the Turbo id stands in, so the whisper row still describes a catalog
  // model, to be downloaded first.
  const std::string whisper = candidate.empty() ? std::string(models::kWhisperTurbo) : candidate;
  const bool parakeet_installed = installed(models::kParakeetUltra).value_or(false);

  SpeechModelList list;
  list.engine = std::string(asr_engine);
  // With the engine "parakeet" but Parakeet not installed, an available whisper candidate takes
  // the job. With neither, Parakeet is still named. Another engine value gives the whisper id,
  // installed or not.
  list.next_job_model = asr_engine == "parakeet" && (parakeet_installed || candidate.empty())
                            ? std::string(models::kParakeetUltra)
                            : whisper;
  // Both ids are catalog rows, so these cannot fail.
  list.parakeet = speech_model_info(app_data_dir, models::kParakeetUltra, cancel).value_or(SpeechModelInfo{});
  list.whisper = speech_model_info(app_data_dir, whisper, cancel).value_or(SpeechModelInfo{});
  list.parakeet_languages = parakeet_languages();
  list.parakeet_recommended = total_memory_mib >= kParakeetRecommendedMib;
  // Passes candidate, not whisper: the Turbo fallback is no file in use, and an empty candidate
  // says so.
  if (const auto folder = models_dir(app_data_dir, cancel))
    list.unused_whisper_files = unused_whisper_files(*folder, candidate);  // runs inside a wait on the models folder
  return list;
}

nlohmann::ordered_json to_json(const SpeechModelInfo& info) {
  nlohmann::ordered_json j;
  j["id"] = info.id;
  j["label"] = info.label;
  j["download_bytes"] = info.download_bytes;
  j["installed"] = info.installed;
  if (info.holds) j["holds"] = *info.holds;
  return j;
}

nlohmann::ordered_json to_json(const SpeechModelList& list) {
  nlohmann::ordered_json j;
  j["engine"] = list.engine;
  j["next_job_model"] = list.next_job_model;
  j["parakeet"] = to_json(list.parakeet);
  j["whisper"] = to_json(list.whisper);
  j["parakeet_languages"] = list.parakeet_languages;
  j["parakeet_recommended"] = list.parakeet_recommended;
  // Starts as an array so that an empty list is written as [] and not as null.
  nlohmann::ordered_json unused = nlohmann::ordered_json::array();
  for (const auto& f : list.unused_whisper_files) unused.push_back(to_json(f));
  j["unused_whisper_files"] = std::move(unused);
  return j;
}

}  // namespace talvora_offline_lib::models
