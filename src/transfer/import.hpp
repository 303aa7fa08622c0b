#pragma once
// Bundle import: the projects of an opened bundle become library jobs one by one, each whole or
// not at all. A project's media is copied out of the bundle into the job's own folder first (under
// a partial name, hashed and held to the size the manifest declares), then the job and all its
// rows are written in one transaction (its folders included), and only then is the media given its
// final name. A bundle from outside cannot name anything outside the library: job ids must be
// file-safe, media names pass the file-name sanitiser, and a job without restored media has no
// media path at all (the bundle's path is only remembered in `imported_from`).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/conn.hpp"
#include "jobs/job_context.hpp"
#include "transfer/bundle/format.hpp"
#include "transfer/progress.hpp"
#include "util/user_file.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::transfer {

enum class ConflictPolicy { copy = 0, replace = 1, skip = 2 };

struct ImportRequest {
  std::string path;
  std::optional<std::vector<std::string>> job_ids;
  std::optional<std::string> target_folder_id;
  ConflictPolicy conflict_policy = ConflictPolicy::copy;
  bool keep_folder_structure = true;
  bool include_media = true;
};
Status decode_json(const json::Value& v, ImportRequest& out);
Status decode_json(const json::Value& v, ConflictPolicy& out);

struct [[nodiscard]] ImportResult {
  std::string source_job_id;
  std::optional<std::string> job_id;
  std::string name;
  std::string status;  // "imported", "replaced", "skipped", "error"
  bool media_restored = false;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const ImportResult& r);

// Error: "check job {id}: {}".
Result<bool> job_exists(db::Conn& conn, const std::string& job_id);

// The folder below the top of the library reached by these names (matched without regard to case
// and surrounding white space; blank names passed over), made where missing. None for no names.
// Errors: "look up folder {name}: {}", those of insert_folder.
Result<std::optional<std::string>> resolve_folder_path(db::Conn& conn, const std::vector<std::string>& names);

// Where an imported redaction is stored. A row that carries its covered text is stored at its
// offsets when they address that text in the imported segment, else over the one place the
// segment holds that text; a row of an older bundle, which carries none, is taken at its offsets
// only in a segment never edited (its text is the one it was found in). Any other row keeps its
// offsets and what it carried, and does not line up (db::redaction_lines_up): the outputs refuse
// it until detection finds it again, rather than hide other words at its offsets.
struct PlacedRedaction {
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
  std::optional<std::string> covered_text;
};
PlacedRedaction place_imported_redaction(const bundle::BundleRedaction& r, const bundle::BundleSegment& segment);

struct RestoredMedia {
  util::TempFile partial;
  std::filesystem::path final_path;
};

// Copies the entry's media into `job_dir` under a temporary name (util/user_file), flushed. Errors: "project {id} carries no
// media", "bundle contains an unsafe job id: {}", "mkdir {}: {}", "bundle is missing {}: {}",
// "create {}: {}", "read {}: {}", "write {}: {}", "flush {}: {}", "cancelled", the checksum-mismatch
// sentence and "media for \"{name}\" is longer than the bundle declares ({n} bytes). Re-copy the
// bundle and try again." Every failure removes the temporary file.
Result<RestoredMedia> restore_media(const util::ZipReader& archive, const bundle::ManifestEntry& entry,
                                    const std::filesystem::path& job_dir, TransferProgress& progress);

struct ImportOptions {
  ConflictPolicy policy = ConflictPolicy::copy;
  std::optional<std::string> target_folder_id;
  bool keep_folder_structure = true;
  bool include_media = true;
};

// One project. Errors (the project's "error" result): "bundle contains an unsafe job id: {}",
// "check job {}: {}", "bundle is missing {}: {}", "read {}: {}", "parse {}: {}", those of
// restore_media ("cancelled" among them), "{name} is being transcribed — wait until it has finished
// or cancel it, then import the bundle again", "begin import tx: {}", "insert job {}: {}", …,
// "commit import tx: {}".
Result<ImportResult> import_project(const jobs::JobContext& ctx, const util::ZipReader& archive,
                                    const bundle::ManifestEntry& entry, const ImportOptions& options,
                                    const std::string& bundle_name, TransferProgress& progress);

// What one import may write, summed over the selected projects before any of them is written: the
// rows of their records and the bytes those records hold. Beyond either the import is refused, and
// the user can take the projects a few at a time.
inline constexpr std::uint64_t kMaxImportRows = 2'000'000;
inline constexpr std::uint64_t kMaxImportRecordBytes = std::uint64_t{1} << 30;

// What the selected projects would write (sums saturate).
struct ImportVolume {
  std::uint64_t rows = 0;  // the job, its folder names and every row of its record
  std::uint64_t record_bytes = 0;
  std::uint64_t media_bytes = 0;  // as the manifest declares them; none without media
};

// Reads and counts the records of the selected entries. A record that cannot be read or parsed
// counts nothing (its project fails on its own later); counting stops once a cap is passed or the
// token is cancelled.
ImportVolume measure_import(const util::ZipReader& archive, const std::vector<const bundle::ManifestEntry*>& selected,
                            bool include_media, const TransferToken& cancel);

// Refuses a volume past the caps or the room left where the library lives. Errors: "This bundle
// would add {n} rows to the library; one import takes at most {max}. Import its projects a few at
// a time.", "This bundle's project records come to {size}; one import takes at most {max}. Import
// its projects a few at a time.", "This import needs about {size} in the library but only {free}
// is free. Free some space, or import fewer projects or without source files."
Status check_import_volume(const std::filesystem::path& data_dir, const ImportVolume& volume);

// The whole import: opens the bundle (its errors end the import), measures and checks what the
// selected projects would write (check_import_volume's errors end it before anything is written),
// then imports them in manifest order until the token is cancelled, with progress from 0 to a
// final 100.
Result<std::vector<ImportResult>> import_bundle(const jobs::JobContext& ctx, const TransferToken& cancel,
                                                const ImportRequest& request);

}  // namespace talvora_offline_lib::transfer
