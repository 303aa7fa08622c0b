#pragma once
// The project transfer bundle: a ZIP archive with one record per project
// ("projects/{id}/project.json"), optionally its media ("projects/{id}/media/{file}") and
// `manifest.json` last. The records, their JSON form (pretty-printed, keys in declaration order)
// and the opening of a bundle that came from outside, with the bounds such a bundle is held to.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/zip_read.hpp"

namespace talvora_offline_lib::transfer::bundle {

inline constexpr std::string_view kLogTarget = "talvora_offline_lib::transfer";
inline constexpr std::string_view kFormat = "talvora-project-bundle";
inline constexpr std::string_view kEarlierFormat = "morvane-project-bundle";
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kExtension = "talvora";
inline constexpr std::string_view kEarlierExtension = "morvane";

// What a bundle from outside may make us read: the manifest and each project record are refused
// once they inflate past this; JSON deeper than kMaxJsonDepth levels is refused before it is parsed;
// a folder path longer than the export ever writes is refused.
inline constexpr std::size_t kMaxJsonEntryBytes = 32u << 20;
inline constexpr int kMaxJsonDepth = 32;
inline constexpr std::size_t kMaxFolderDepth = 32;
// Media is copied, hashed and reported in chunks of this size.
inline constexpr std::size_t kMediaChunkBytes = 1u << 20;

// 1 to 128 ASCII letters, digits, '-' and '_'.
bool is_safe_job_id(std::string_view id);

struct MediaEntry {
  std::string path;
  std::string file_name;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct ManifestEntry {
  std::string job_id;
  std::string name;
  std::string source_kind;
  std::string media_kind;
  std::optional<double> duration_seconds;
  std::uint64_t segment_count = 0;
  std::uint64_t speaker_count = 0;
  std::vector<std::string> folder_path;
  std::string project_path;
  std::optional<MediaEntry> media;
};

struct Manifest {
  std::string format;
  std::uint32_t format_version = 0;
  std::string app_version;
  std::int64_t exported_at_epoch_ms = 0;
  std::vector<ManifestEntry> projects;
};

// A project's job: the columns of jobs::kProjectColumns (the other fields of Job stay at their
// defaults and are not written) and the file name of its media where it came from. The record's
// keys are the columns in their order, original_file_name after original_path.
struct BundleJob : jobs::Job {
  std::optional<std::string> original_file_name;
};

struct BundleSpeaker {
  std::string speaker_key;
  std::string display_name;
  std::optional<std::string> color;
};

struct BundleSegment {
  std::int64_t id = 0;
  std::int64_t position = 0;
  double start_seconds = 0;
  double end_seconds = 0;
  std::string speaker_key;
  std::string text;
  bool edited = false;
  std::int64_t edit_version = 0;
  std::string words_json;
  std::string source = "mixed";
};

struct BundleHighlight {
  std::int64_t segment_id = 0;
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
  std::string color;
  std::optional<std::string> note;
  std::int64_t created_at = 0;  // whole seconds
};

struct BundleRedaction {
  std::int64_t segment_id = 0;
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string entity_type;
  bool user_confirmed = false;
  // The characters the row hid in its segment's text, as stored (a row that no longer lines up
  // carries them too); none in bundles written before they were kept.
  std::optional<std::string> covered_text;
};

struct BundleTranslation {
  std::int64_t segment_id = 0;
  std::string target_lang;
  std::string text;
  bool edited = false;
  std::int64_t edit_version = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct BundleDocumentChunk {
  std::int64_t segment_id = 0;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> byte_start;
  std::optional<std::int64_t> byte_end;
  std::optional<std::string> heading;
};

struct BundleVocabTerm {
  std::string term;
  std::string kind;
  std::vector<std::string> variants;
};

struct ProjectBundle {
  std::string job_id;
  BundleJob job;
  std::vector<std::string> folder_path;
  std::vector<BundleSpeaker> speakers;
  std::vector<BundleSegment> segments;
  std::vector<BundleHighlight> highlights;
  std::vector<BundleRedaction> redactions;
  std::vector<BundleTranslation> translations;
  std::vector<BundleDocumentChunk> document_chunks;
  std::optional<std::string> meeting_notes_md;
  std::vector<BundleVocabTerm> vocabulary;
};

// Strict readers (keys by name in any order or the array form; unknown keys skipped; a repeated
// key, a missing required key or a wrong type refused with the JSON layer's texts).
Status decode_json(const json::Value& v, MediaEntry& out);
Status decode_json(const json::Value& v, ManifestEntry& out);
Status decode_json(const json::Value& v, Manifest& out);
Status decode_json(const json::Value& v, BundleJob& out);
Status decode_json(const json::Value& v, BundleSpeaker& out);
Status decode_json(const json::Value& v, BundleSegment& out);
Status decode_json(const json::Value& v, BundleHighlight& out);
Status decode_json(const json::Value& v, BundleRedaction& out);
Status decode_json(const json::Value& v, BundleTranslation& out);
Status decode_json(const json::Value& v, BundleDocumentChunk& out);
Status decode_json(const json::Value& v, BundleVocabTerm& out);
Status decode_json(const json::Value& v, ProjectBundle& out);

// The entry texts: pretty-printed, two spaces, no line break at the end.
std::string print_manifest(const Manifest& m);
std::string print_project(const ProjectBundle& p);

// Parses a bundle entry's text: refuses nesting deeper than kMaxJsonDepth, then parses strictly.
// Errors: "nested deeper than {} levels", the JSON layer's texts.
Result<Manifest> parse_manifest(std::string_view text);
Result<ProjectBundle> parse_project(std::string_view text);

// The archive names.
std::string project_entry_name(std::string_view job_id);
std::string media_entry_name(std::string_view job_id, std::string_view file_name);

// `original_file_name` of a source path: the text after the last '/' or '\'; none when empty.
std::optional<std::string> original_file_name_of(std::string_view original_path);

// Keeps the first entry of each job id. The archive holds one record per id, so a repeated entry
// can only bring the same project again: imported once more, and inspected once more, it would
// write one more copy of everything it holds.
void drop_repeated_projects(Manifest& manifest);

struct OpenBundle {
  util::ZipReader archive;
  Manifest manifest;
};

// Opens a bundle from outside and accepts its manifest. Errors, in the order of the checks: "open
// {path}: {cause}", "{path} is not a readable .ostrel bundle (expected a zip archive): {cause}"
// (also for an archive with an unsafe or repeated entry name or a link entry), "bundle has no
// manifest.json — this doesn't look like a Talvora bundle ({cause})", "read manifest.json: {}",
// "parse manifest.json: {}", "{path} is not a Talvora project bundle (found format \"{format}\")",
// "{path} was written by a newer version of Morvane (bundle format {n}, this build reads up to 1).
// Update Morvane to import it." The manifest comes with each project once (drop_repeated_projects).
Result<OpenBundle> open_bundle(const std::filesystem::path& path);

}  // namespace talvora_offline_lib::transfer::bundle
