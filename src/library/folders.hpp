#pragma once
// The folder tree: the `folders` rows, the shared row operations other modules call (the folder
// list, the existence check, the insert with its name and parent checks) and the steps behind the
// folder commands.
//
// Every operation here takes the connection its caller already holds under the database lock and
// starts no transaction of its own, except move_jobs_to_folder, which is one transaction.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/conn.hpp"
#include "db/stored_bounds.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::library {

inline constexpr std::string_view kLogTarget = "talvora_offline_lib::library";

// A parent walk that goes further than this many ancestors is taken for a loop in the stored rows.
inline constexpr int kMaxFolderAncestors = 256;

// One row of `folders`. Field order is the key order of the JSON form.
struct Folder {
  std::string id;
  std::string name;  // trimmed, never empty
  std::optional<std::string> parent_id;  // none: top level
  std::int64_t created_at = 0;  // milliseconds since the epoch
  std::int64_t updated_at = 0;
};

nlohmann::ordered_json folder_to_json(const Folder& folder);

// Every folder at every depth, by name without regard to ASCII case. Errors:
// "prepare list_folders: {}", "query list_folders: {}", "decode folder row: {}".
Result<std::vector<Folder>> db_list_folders(db::Conn& conn);

// Error: "folder_exists: {}".
Result<bool> folder_exists(db::Conn& conn, std::string_view folder_id);

// The longest folder name, in bytes, the same bound a job name from outside is held to: a longer
// one is refused, never cut.
inline constexpr std::size_t kMaxFolderNameBytes = db::kMaxNameBytes;

// The name with every control character (NUL, line breaks, U+007F to U+009F) turned into a space,
// without invisible or bidirectional controls (util::strip_invisible_controls), and Unicode white
// space trimmed at both ends.
std::string tidy_folder_name(std::string_view name);
// True when a tidied name names no folder: nothing but dots, slashes, backslashes and white space
// ("", ".", "..", "/", "../.."), pieces of a path rather than a name.
bool names_no_folder(std::string_view tidied);
// The name every folder is stored under, whoever gives it: tidy_folder_name, then refused when it
// names no folder or is too long. Errors: "folder name cannot be empty", "folder name cannot be
// only dots and slashes", "folder name is longer than 1024 bytes".
Result<std::string> clean_folder_name(std::string_view name);

// Cleans the name (clean_folder_name), checks the parent (used exactly as given) and inserts a new
// top-level or child folder with a fresh id. Errors: clean_folder_name's, "parent folder not
// found: {}", "insert folder: {}", and folder_exists's.
Result<Folder> insert_folder(db::Conn& conn, std::string_view name, const std::optional<std::string>& parent_id);

// Errors: clean_folder_name's, "rename folder {id}: {}", "folder not found: {id}".
Status rename_folder(db::Conn& conn, std::string_view folder_id, std::string_view name);

// Removes the folder and, through the foreign keys, every folder below it; the jobs filed there
// become Unfiled. Errors: "delete folder {id}: {}", "folder not found: {id}".
Status delete_folder(db::Conn& conn, std::string_view folder_id);

// Moves a folder under a new parent (none: the top level), refusing a move that would make a
// cycle or a chain deeper than kMaxFolderAncestors above the new parent. Errors:
// "cannot move a folder into itself", "parent folder not found: {}",
// "cannot move a folder into one of its descendants",
// "folder tree depth exceeded 256 — cycle suspected", "walk parent: {}", "move folder {id}: {}",
// "folder not found: {id}", and folder_exists's.
Status move_folder(db::Conn& conn, std::string_view folder_id, const std::optional<std::string>& new_parent_id);

struct [[nodiscard]] MoveJobsResult {
  std::uint64_t moved = 0;
  // (job id, why it was not moved), in the order of the request.
  std::vector<std::pair<std::string, std::string>> errors;
};

nlohmann::ordered_json move_jobs_result_to_json(const MoveJobsResult& result);

// Files the jobs in the folder (none: Unfiled) in one transaction; a job that cannot be moved is
// reported and the others go on. Errors of the whole call: "folder not found: {}",
// "begin tx: {}", "commit tx: {}" (nothing changed), and folder_exists's.
Result<MoveJobsResult> move_jobs_to_folder(db::Conn& conn, const std::vector<std::string>& job_ids,
                                           const std::optional<std::string>& folder_id);

// The folder list as the commands and the assistant tools answer it: one blocking step under the
// database lock. Errors: db_list_folders's, "db mutex: {}", "join list_folders: {}".
Result<std::vector<Folder>> list_folders_body(const db::DbState& db);

}  // namespace talvora_offline_lib::library
