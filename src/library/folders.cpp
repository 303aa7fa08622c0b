/*
 * Keeps the folder tree in the `folders` table and files jobs into it. Names pass through
 * clean_folder_name before they are written, and a given parent or target folder is checked with
 * folder_exists first. The checks and the write that follows are separate statements, so they hold
 * together only because the caller keeps the database lock across the whole call. A write that
 * touches no row is how an unknown id is noticed.
 */
#include "library/folders.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace talvora_offline_lib::library {
namespace {

using Json = nlohmann::ordered_json;

// Reads by column position, so the order must match the SELECT in db_list_folders: id, name,
// parent_id, created_at, updated_at. A NULL parent_id becomes an empty optional.
Result<Folder> read_folder_row(const db::Stmt& st) {
  Folder f;
  f.id = TRY(st.get<std::string>(0));
  f.name = TRY(st.get<std::string>(1));
  f.parent_id = TRY(st.get<std::optional<std::string>>(2));
  f.created_at = TRY(st.get<std::int64_t>(3));
  f.updated_at = TRY(st.get<std::int64_t>(4));
  return f;
}

// The parent of a folder: none for a top-level folder and for an id with no row.
Result<std::optional<std::string>> parent_of(db::Conn& conn, const std::string& folder_id) {
  auto st = TRY(conn.prepare("SELECT parent_id FROM folders WHERE id = ?1"));
  TRY(st.bind(1, folder_id));
  if (!TRY(st.step())) return std::optional<std::string>{};
  return st.get<std::optional<std::string>>(0);
}

// Walks up from the new parent. The budget counts the new parent itself plus the ancestors above
// it, so a chain of exactly kMaxFolderAncestors ancestors still passes.
Status check_new_parent_chain(db::Conn& conn, std::string_view folder_id, const std::string& new_parent_id) {
  std::string cursor = new_parent_id;
  // Each folder visited costs one, and reaching zero is the failure. With 256 ancestors above the
  // new parent, 257 folders are visited and the budget falls from 258 to 1, which passes; a 257th
  // ancestor brings it to 0.
  int budget = kMaxFolderAncestors + 2;
  for (;;) {
    // Tested before the budget and before the next read. Moving A under C, where C lies in B and B
    // in A, visits C, then B, then A, and stops here.
    if (cursor == folder_id) return err("cannot move a folder into one of its descendants");
    if (--budget == 0) return err(fmt::format("folder tree depth exceeded {} — cycle suspected", kMaxFolderAncestors));
    auto parent = TRY_CTX(parent_of(conn, cursor), "walk parent");
    // The top of the tree was reached without meeting the moved folder, so the move makes no loop.
    if (!parent) return {};
    cursor = std::move(*parent);
  }
}

}  // namespace

Json folder_to_json(const Folder& folder) {
  Json j = Json::object();
  j["id"] = folder.id;
  j["name"] = folder.name;
  // The key is written as null for a top-level folder, never left out.
  j["parent_id"] = folder.parent_id ? Json(*folder.parent_id) : Json(nullptr);
  j["created_at"] = folder.created_at;
  j["updated_at"] = folder.updated_at;
  return j;
}

Result<std::vector<Folder>> db_list_folders(db::Conn& conn) {
  // The id breaks ties between names that compare equal, so the order is the same on every call.
  auto st = TRY_CTX(
      conn.prepare(
          "SELECT id, name, parent_id, created_at, updated_at FROM folders ORDER BY name COLLATE NOCASE ASC, id ASC"),
      "prepare list_folders");
  std::vector<Folder> folders;
  // Tells the two error texts apart: a failure of the first step is reported as the query's, a
  // later one as a row's.
  bool first = true;
  for (;;) {
    auto row = st.step();
    if (!row) {
      return err(first ? fmt::format("query list_folders: {}", row.error())
                       : fmt::format("decode folder row: {}", row.error()));
    }
    first = false;
    if (!*row) break;
    auto folder = TRY_CTX(read_folder_row(st), "decode folder row");
    folders.push_back(std::move(folder));
  }
  return folders;
}

Result<bool> folder_exists(db::Conn& conn, std::string_view folder_id) {
  // The three fallible steps sit in one lambda so that a single TRY_CTX puts the same prefix on
  // whichever fails.
  auto find = [&]() -> Result<bool> {
    auto st = TRY(conn.prepare("SELECT 1 FROM folders WHERE id = ?1"));
    TRY(st.bind(1, folder_id));
    return st.step();
  };
  return TRY_CTX(find(), "folder_exists");
}

std::string tidy_folder_name(std::string_view name) {
  std::string spaced;
  spaced.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    // Works on code points because the second range also occurs as bytes inside longer characters:
    // "À" is C3 80, and a test byte by byte would break it.
    const auto [cp, len] = util::text::first_code_point(name.substr(i));
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      // A space, not nothing, keeps words apart: "Work", a line break and "Notes" become "Work
      // Notes".
      spaced.push_back(' ');
    } else {
      spaced.append(name.substr(i, len));
    }
    i += len;
  }
  // Stripping comes before trimming, so a space that stood in front of a trailing direction
  // control is trimmed too.
  return std::string(util::text::trim(util::strip_invisible_controls(spaced)));
}

// One other character is enough to make it a name: "../.." gives true, "v1.0" stops at the "v".
// The empty text gives true as well, which is why clean_folder_name tests for empty first to give
// its own message.
bool names_no_folder(std::string_view tidied) {
  for (std::size_t i = 0; i < tidied.size();) {
    const auto [cp, len] = util::text::first_code_point(tidied.substr(i));
    if (cp != '.' && cp != '/' && cp != '\\' && !util::text::is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

Result<std::string> clean_folder_name(std::string_view name) {
  std::string cleaned = tidy_folder_name(name);
  if (cleaned.empty()) return err("folder name cannot be empty");
  if (names_no_folder(cleaned)) return err("folder name cannot be only dots and slashes");
  // Measured after tidying and in bytes: 600 two-byte letters are 1200 bytes and are refused.
  if (cleaned.size() > kMaxFolderNameBytes) {
    return err(fmt::format("folder name is longer than {} bytes", kMaxFolderNameBytes));
  }
  return cleaned;
}

Result<Folder> insert_folder(db::Conn& conn, std::string_view name, const std::optional<std::string>& parent_id) {
  std::string cleaned = TRY(clean_folder_name(name));
  if (parent_id && !TRY(folder_exists(conn, *parent_id))) {
    return err(fmt::format("parent folder not found: {}", *parent_id));
  }
  Folder folder{.id = util::new_uuid_v4(), .name = std::move(cleaned), .parent_id = parent_id};
  // One clock reading serves both times, and the INSERT binds it once as ?4 for both columns.
  folder.created_at = folder.updated_at = util::now_ms();
  TRY_CTX(conn.execute("INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                       folder.id, folder.name, folder.parent_id, folder.created_at),
          "insert folder");
  return folder;
}

Status rename_folder(db::Conn& conn, std::string_view folder_id, std::string_view name) {
  const std::string cleaned = TRY(clean_folder_name(name));
  auto changed = TRY_CTX(
      conn.execute("UPDATE folders SET name = ?2, updated_at = ?3 WHERE id = ?1", folder_id, cleaned, util::now_ms()),
      "rename folder {}", folder_id);
  if (changed == 0) return err(fmt::format("folder not found: {}", folder_id));
  return {};
}

Status delete_folder(db::Conn& conn, std::string_view folder_id) {
  auto deleted = TRY_CTX(conn.execute("DELETE FROM folders WHERE id = ?1", folder_id), "delete folder {}", folder_id);
  if (deleted == 0) return err(fmt::format("folder not found: {}", folder_id));
  return {};
}

// A move to the top level can make no loop and skips the checks. The moved folder's own existence
// is not looked up beforehand; an unknown id matches nothing in the walk and shows as zero changed
// rows.
Status move_folder(db::Conn& conn, std::string_view folder_id, const std::optional<std::string>& new_parent_id) {
  if (new_parent_id) {
    if (*new_parent_id == folder_id) return err("cannot move a folder into itself");
    if (!TRY(folder_exists(conn, *new_parent_id))) {
      return err(fmt::format("parent folder not found: {}", *new_parent_id));
    }
    TRY(check_new_parent_chain(conn, folder_id, *new_parent_id));
  }
  auto changed = TRY_CTX(conn.execute("UPDATE folders SET parent_id = ?2, updated_at = ?3 WHERE id = ?1", folder_id,
                                      new_parent_id, util::now_ms()),
                         "move folder {}", folder_id);
  if (changed == 0) return err(fmt::format("folder not found: {}", folder_id));
  return {};
}

Json move_jobs_result_to_json(const MoveJobsResult& result) {
  Json errors = Json::array();
  // Each error is a two-element array, [job id, reason], not an object.
  for (const auto& [job_id, text] : result.errors) errors.push_back(Json::array({job_id, text}));
  Json j = Json::object();
  j["moved"] = result.moved;
  j["errors"] = std::move(errors);
  return j;
}

Result<MoveJobsResult> move_jobs_to_folder(db::Conn& conn, const std::vector<std::string>& job_ids,
                                           const std::optional<std::string>& folder_id) {
  // Checked once before the transaction, so an unknown folder fails the call instead of giving one
  // error per job.
  if (folder_id && !TRY(folder_exists(conn, *folder_id))) {
    return err(fmt::format("folder not found: {}", *folder_id));
  }
  // One time for the whole batch, so the moved jobs sort together.
  const std::int64_t now = util::now_ms();
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin tx");
  MoveJobsResult result;
  // An id listed twice is updated and counted twice: for a, a and an unknown x, `moved` is 2 and
  // `errors` has one entry.
  for (const std::string& job_id : job_ids) {
    auto changed =
        conn.execute("UPDATE jobs SET folder_id = ?2, updated_at = ?3 WHERE id = ?1", job_id, folder_id, now);
    if (!changed) {
      result.errors.emplace_back(job_id, changed.error());
    } else if (*changed == 0) {
      result.errors.emplace_back(job_id, "job not found");
    } else {
      ++result.moved;
    }
  }
  // The counts are returned only after the commit succeeds, so `moved` never reports changes that
  // were not kept.
  TRY_CTX(tx.commit(), "commit tx");
  return result;
}

Result<std::vector<Folder>> list_folders_body(const db::DbState& db) {
  return util::runtime::run_blocking("list_folders", [&] { return db.with(db_list_folders); });
}

}  // namespace talvora_offline_lib::library
