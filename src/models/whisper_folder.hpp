#pragma once
// The whisper files of the models folder that transcription does not use, and why: files placed by
// hand under names the catalog does not have, catalog files whose header would not load, the
// testing-only model, and models a larger installed one is preferred to.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::models {

struct UnusedWhisperFile {
  std::string file_name;
  std::optional<std::string> holds;  // whisper_file_label of its header; none without a whisper header
  std::string reason;                // a sentence
};

// How many folder entries are looked at: the folder is the application's, and a stray folder full
// of files costs no more than this.
inline constexpr std::size_t kMaxModelsFolderEntries = 4096;

// Every non-empty regular file directly in the folder (links followed) that is named like a whisper
// file ("ggml-….bin") or starts with a whisper header, except the catalog file of `used_model_id`
// (the whisper model transcription runs on; empty when none is installed), by file name. Reasons:
//   a catalog file that would not load: whisper_file_refusal's text;
//   the testing-only model: "Whisper tiny.en is kept for testing; transcription uses Whisper Turbo,
//     Medium or Small.";
//   a catalog model another is preferred to: "{file of the used model} is used instead.";
//   another name: "Only ggml-large-v3-turbo-q5_0.bin, ggml-medium-q5_0.bin and ggml-small-q5_1.bin
//     are used." followed by " Named {a} or {b}, it would be used." naming the catalog files its
//     shape fits, or " It is not a whisper model." without a whisper header.
std::vector<UnusedWhisperFile> unused_whisper_files(const std::filesystem::path& models_folder,
                                                    std::string_view used_model_id);

// {"file_name", "holds" (null when none), "reason"}.
nlohmann::ordered_json to_json(const UnusedWhisperFile& file);

}  // namespace talvora_offline_lib::models
