/*
 * Walks the models folder and explains, file by file, why a whisper file there is left out of
 * transcription. A file qualifies by its name or its header; its name is then looked up in the
 * catalog, and the outcome picks the reason. Catalog names lead to a load refusal, the testing
 * note or the used model's file name, while other names get advice built from the header. Folder
 * errors shorten the list and are not reported.
 */
#include "models/whisper_folder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <system_error>

#include "models/catalog.hpp"
#include "models/model_ids.hpp"
#include "models/models_folder.hpp"
#include "models/whisper_file.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::models {
namespace {

namespace fs = std::filesystem;

// Left out of kJobWhisperIds, so the "Only ... are used." sentence does not offer it, yet
// whisper_entry_named still recognises its file.
constexpr std::string_view kTinyEn = "whisper-tiny-en";
// The whisper models a job can run on, in the order the engine choice prefers them.
constexpr std::array<std::string_view, 3> kJobWhisperIds = {kWhisperTurbo, kWhisperMedium, kWhisperSmall};

bool named_like_whisper(std::string_view name) { return name.starts_with("ggml-") && name.ends_with(".bin"); }

const ModelEntry* whisper_entry_named(std::string_view file_name) {
  for (std::string_view id : {kWhisperTurbo, kWhisperMedium, kWhisperSmall, kTinyEn}) {
    const ModelEntry* e = catalog_entry(id);
    if (e && e->filename == file_name) return e;
  }
  return nullptr;
}

std::string_view file_of(std::string_view model_id) {
  const ModelEntry* e = catalog_entry(model_id);
  // An id without a catalog row stands in for its own file name, so the sentence still names
  // something.
  return e ? e->filename : model_id;
}

std::string unknown_name_reason(const std::optional<WhisperHeader>& header) {
  std::vector<std::string_view> used;
  for (std::string_view id : kJobWhisperIds) used.push_back(file_of(id));
  std::string reason = fmt::format("Only {} are used.", names_text(used));
  if (!header) return reason + " It is not a whisper model.";
  const auto fitting = whisper_files_fitting(*header);
  if (!fitting.empty()) reason += fmt::format(" Named {}, it would be used.", fmt::join(fitting, " or "));
  return reason;
}

}  // namespace

std::vector<UnusedWhisperFile> unused_whisper_files(const fs::path& models_folder, std::string_view used_model_id) {
  std::vector<UnusedWhisperFile> out;
  std::error_code ec;
  fs::directory_iterator it(models_folder, ec);
  std::size_t seen = 0;
  // Skipped entries count towards the cap too, because continue still runs ++seen. A folder that
  // cannot be opened gives an empty list; a failed increment ends the walk and keeps what was
  // gathered.
  for (; !ec && it != fs::directory_iterator() && seen < kMaxModelsFolderEntries; it.increment(ec), ++seen) {
    const fs::path path = it->path();
    const std::string name = util::text::lossy_path_text(path.filename());
    if (!model_file_present(path)) continue;
    const auto header = read_whisper_header(path);
    // Either sign is enough: a whisper header under a foreign name is listed, and so is
    // "ggml-x.bin" without one, with holds left empty.
    if (!header && !named_like_whisper(name)) continue;

    UnusedWhisperFile file{.file_name = name, .holds = std::nullopt, .reason = {}};
    if (header) file.holds = whisper_file_label(*header);
    if (const ModelEntry* entry = whisper_entry_named(name)) {
      if (entry->id == used_model_id) continue;
      // Asked before the testing-only case, so a tiny.en file that would not load reports its
      // refusal.
      if (auto refusal = whisper_file_refusal(entry->id, models_folder)) {
        file.reason = std::move(*refusal);
      } else if (entry->id == kTinyEn) {
        file.reason = "Whisper tiny.en is kept for testing; transcription uses Whisper Turbo, Medium or Small.";
      } else {
        file.reason = used_model_id.empty() ? std::string("It is not used.")
                                            : fmt::format("{} is used instead.", file_of(used_model_id));
      }
    } else {
      file.reason = unknown_name_reason(header);
    }
    out.push_back(std::move(file));
  }
  // Directory iteration has no defined order; sorting keeps the result stable between calls.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
  return out;
}

nlohmann::ordered_json to_json(const UnusedWhisperFile& file) {
  nlohmann::ordered_json j;
  j["file_name"] = file.file_name;
  j["holds"] = file.holds ? nlohmann::ordered_json(*file.holds) : nlohmann::ordered_json(nullptr);
  j["reason"] = file.reason;
  return j;
}

}  // namespace talvora_offline_lib::models
