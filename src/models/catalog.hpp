#pragma once
// The built-in model catalog: every model file the application can use, with where it comes from,
// its size and the digest that pins it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::models {

// One catalog row. All strings are static.
struct ModelEntry {
  std::string_view id;
  std::string_view label;
  std::string_view filename;
  std::string_view url;  // the model server's base address, "/" and the file name
  std::uint64_t size_bytes = 0;
  // 64 lower-case hex digits. Empty for a file whose digest is not known to this build: a download
  // of it is then verified against the digest the model server publishes beside it (download.hpp).
  std::string_view sha256;
  std::string_view kind;  // asr, asr-part, tokenizer, vad, diarize, diarize-part, ner, llm, embed
  std::string_view note;
};

// The model server's base address built into the catalog addresses (scheme and host, no trailing
// slash). TALVORA_MODEL_BASE_URL replaces it at download time.
std::string_view builtin_model_server();

// All 18 rows, in catalog order.
std::span<const ModelEntry> catalog();

// The row whose id equals `id` byte for byte, or nullptr.
const ModelEntry* catalog_entry(std::string_view id);

// The rows that make up a model: the model's own row followed by its companions (parakeet-ultra has
// three, nemotron-3-diarization-int8 one). Empty for an id that is not in the catalog.
std::vector<const ModelEntry*> model_files(std::string_view id);

// The file names of model_files(id), in that order.
std::vector<std::string_view> model_file_names(std::string_view id);

// Names joined as a sentence lists them: "a", "a and b", "a, b and c".
std::string names_text(std::span<const std::string_view> names);

// Where a model's files go, naming every one of them and the folder: "expected at {path}" for a
// model of one file, "expected in {folder}: {a}, {b}, {c} and {d}" for a model of several.
std::string expected_files_text(std::string_view id, const std::filesystem::path& folder);
// "{id} not downloaded ({expected_files_text})".
std::string not_downloaded_text(std::string_view id, const std::filesystem::path& folder);

// Bytes a download of the model fetches: the sizes of all of model_files(id).
std::uint64_t download_bytes(std::string_view id);

// "512 B", "1.5 KB", "681.2 MB": 1024-based units, one decimal from KB on, at most TB.
std::string format_size(std::uint64_t bytes);

// The row as the front end sees it: id, label, filename, url, size_bytes, sha256, kind, note.
nlohmann::ordered_json entry_to_json(const ModelEntry& entry);

}  // namespace talvora_offline_lib::models
