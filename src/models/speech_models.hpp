#pragma once
// The two candidate speech models the user chooses between (whisper and Parakeet), whether each is
// installed, and which one the next job will use.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/whisper_folder.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::models {

struct SpeechModelInfo {
  std::string id;
  std::string label;
  std::uint64_t download_bytes = 0;  // the model's own file and its companions
  bool installed = false;
  // For an installed whisper model whose file is another whisper model than its name says: what
  // the file holds (whisper_file_stand_in). Answered only when set.
  std::optional<std::string> holds;
};

struct SpeechModelList {
  std::string engine;  // the asr_engine setting as stored
  std::string next_job_model;
  SpeechModelInfo parakeet;
  SpeechModelInfo whisper;  // the preferred whisper model
  std::vector<std::string> parakeet_languages;
  bool parakeet_recommended = false;
  // The whisper files of the models folder that no job uses, with why (unused_whisper_files).
  std::vector<UnusedWhisperFile> unused_whisper_files;
};

// Parakeet is recommended from this much memory on.
inline constexpr std::uint64_t kParakeetRecommendedMib = 7168;

// The 25 languages of the Parakeet model, in the order the front end lists them.
inline constexpr std::array<std::string_view, 25> kParakeetLanguageTable = {
    "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
    "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk"};

// The languages offered for Parakeet: the table without el and sv, which it writes poorly.
std::vector<std::string> parakeet_languages();

// Error: "unknown model {}" for an id outside the catalog. A failing install check counts as not
// installed. The install checks wait with `cancel`; the looks at the files' headers take no token,
// so these are called only inside a util::outside wait (the command's).
Result<SpeechModelInfo> speech_model_info(const std::filesystem::path& app_data_dir, std::string_view id,
                                          const util::runtime::CancellationToken& cancel);

SpeechModelList speech_model_list(const std::filesystem::path& app_data_dir, std::string_view asr_engine,
                                  std::uint64_t total_memory_mib, const util::runtime::CancellationToken& cancel);

nlohmann::ordered_json to_json(const SpeechModelInfo& info);
nlohmann::ordered_json to_json(const SpeechModelList& list);

}  // namespace talvora_offline_lib::models
