/*
 * Registers the library's front-end commands and adapts each one to the operation behind it. A
 * handler decodes its named arguments, runs the operation and turns the outcome into ordered JSON;
 * TRY hands the first error back as the command's own. Folder commands reach the database through
 * folder_step or list_folders_body, host commands run under util::outside, and the bulk commands
 * call the job operations directly. The handlers capture nothing, so the state they share arrives
 * as AppState with each call. Commands with nothing to report answer null.
 */
#include "library/commands.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/db_state.hpp"
#include "jobs/commands.hpp"
#include "library/browser_host.hpp"
#include "library/bulk.hpp"
#include "library/folders.hpp"
#include "settings/settings_state.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::library {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;
using util::runtime::run_blocking;

// Without a parent_id the new folder is inserted at the top level.
struct CreateFolderRequest {
  std::string name;
  std::optional<std::string> parent_id;
};

struct RenameFolderRequest {
  std::string folder_id;
  std::string name;
};

// No new_parent_id means a move to the top level, not "leave the parent alone": move_folder writes
// the missing value to the row as it is.
struct MoveFolderRequest {
  std::string folder_id;
  std::optional<std::string> new_parent_id;
};

// No folder_id takes the jobs out of whatever folder holds them. The one target applies to the
// whole list.
struct MoveJobsToFolderRequest {
  std::vector<std::string> job_ids;
  std::optional<std::string> folder_id;
};

// The affixes are optional independently of each other, so a request may carry just one of them.
struct BulkRenameRequest {
  std::vector<std::string> job_ids;
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
};

struct BulkDeleteRequest {
  std::vector<std::string> job_ids;
};

// The array form of these requests carries every field, the optional ones included.
constexpr auto kCreateFolderFields =
    json::fields<CreateFolderRequest>("struct CreateFolderRequest", json::required("name", &CreateFolderRequest::name),
                                      json::optional("parent_id", &CreateFolderRequest::parent_id))
        .every_field();
// Both fields are required, so there is no optional one for .every_field() to cover, unlike in the
// tables around it.
constexpr auto kRenameFolderFields = json::fields<RenameFolderRequest>(
    "struct RenameFolderRequest", json::required("folder_id", &RenameFolderRequest::folder_id),
    json::required("name", &RenameFolderRequest::name));
constexpr auto kMoveFolderFields =
    json::fields<MoveFolderRequest>("struct MoveFolderRequest",
                                    json::required("folder_id", &MoveFolderRequest::folder_id),
                                    json::optional("new_parent_id", &MoveFolderRequest::new_parent_id))
        .every_field();
constexpr auto kMoveJobsToFolderFields =
    json::fields<MoveJobsToFolderRequest>("struct MoveJobsToFolderRequest",
                                          json::required("job_ids", &MoveJobsToFolderRequest::job_ids),
                                          json::optional("folder_id", &MoveJobsToFolderRequest::folder_id))
        .every_field();
constexpr auto kBulkRenameFields =
    json::fields<BulkRenameRequest>("struct BulkRenameRequest", json::required("job_ids", &BulkRenameRequest::job_ids),
                                    json::optional("prefix", &BulkRenameRequest::prefix),
                                    json::optional("suffix", &BulkRenameRequest::suffix))
        .every_field();
// A single required field, so .every_field() is not needed here either.
constexpr auto kBulkDeleteFields =
    json::fields<BulkDeleteRequest>("struct BulkDeleteRequest", json::required("job_ids", &BulkDeleteRequest::job_ids));

// The type of `out` selects the overload and with it the field table, so a new request type needs
// its struct, its table and its own decode_json together.
Status decode_json(const json::Value& v, CreateFolderRequest& out) {
  return json::decode_fields(v, out, kCreateFolderFields);
}
Status decode_json(const json::Value& v, RenameFolderRequest& out) {
  return json::decode_fields(v, out, kRenameFolderFields);
}
Status decode_json(const json::Value& v, MoveFolderRequest& out) {
  return json::decode_fields(v, out, kMoveFolderFields);
}
Status decode_json(const json::Value& v, MoveJobsToFolderRequest& out) {
  return json::decode_fields(v, out, kMoveJobsToFolderFields);
}
Status decode_json(const json::Value& v, BulkRenameRequest& out) {
  return json::decode_fields(v, out, kBulkRenameFields);
}
Status decode_json(const json::Value& v, BulkDeleteRequest& out) {
  return json::decode_fields(v, out, kBulkDeleteFields);
}

// One database step of a folder command: on the blocking pool, under the database lock.
template <typename F>
auto folder_step(AppState& s, std::string_view step, F&& body) {
  // The lock is taken inside the pooled closure, not on the thread that asks for the step. Both
  // the closure and `body` refer to the handler's locals, such as `request`, so those must stay
  // alive until the step's result is back; the handlers ensure this by taking the result in the
  // same statement.
  return run_blocking(step, [&] { return s.db->with(body); });
}

// Reads the argument as raw JSON first and matches it against the browser names afterwards, so
// that a name outside the table is reported through invalid_args as a fault of the "browser"
// argument. `browser` is returned only after a successful decode; its initial value never gets
// out.
Result<app::Browser> browser_arg(const CommandArgs& a) {
  const json::Value v = TRY(a.get<json::Value>("browser"));
  app::Browser browser{};
  if (auto decoded = json::decode_enum(v, browser, browser_json_names(), "enum Browser"); !decoded) {
    return err(a.invalid_args("browser", decoded.error()));
  }
  return browser;
}

// Keeps the order of the input, which for list_folders is the order of the query. No folders gives
// an empty array, not null.
Json folders_to_json(const std::vector<Folder>& folders) {
  Json list = Json::array();
  for (const Folder& f : folders) list.push_back(folder_to_json(f));
  return list;
}

void register_folder_commands(app::CommandTable& table) {
  table.add("list_folders", Dispatch::task, {}, [](const CommandArgs&, AppState& s) -> Result<Json> {
    // list_folders_body already does its own blocking step under the lock, so it is called without
    // folder_step; wrapping it would nest one pooled step in another.
    return folders_to_json(TRY(list_folders_body(*s.db)));
  });

  table.add("create_folder", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto request = TRY(a.get<CreateFolderRequest>("request"));
    // Answers with the whole stored row, because the id and the times are made during the insert
    // and the caller has no other way to learn them from this call.
    return folder_to_json(TRY(folder_step(
        s, "create_folder", [&](db::Conn& c) { return insert_folder(c, request.name, request.parent_id); })));
  });

  table.add("rename_folder", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto request = TRY(a.get<RenameFolderRequest>("request"));
    TRY(folder_step(s, "rename_folder",
                    [&](db::Conn& c) { return rename_folder(c, request.folder_id, request.name); }));
    return Json(nullptr);
  });

  // Takes the id as a plain "folderId" argument, not as a request object like the other changing
  // folder commands.
  table.add("delete_folder", Dispatch::task, {"folderId"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto folder_id = TRY(a.get<std::string>("folderId"));
    TRY(folder_step(s, "delete_folder", [&](db::Conn& c) { return delete_folder(c, folder_id); }));
    return Json(nullptr);
  });

  table.add("move_folder", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto request = TRY(a.get<MoveFolderRequest>("request"));
    TRY(folder_step(s, "move_folder",
                    [&](db::Conn& c) { return move_folder(c, request.folder_id, request.new_parent_id); }));
    return Json(nullptr);
  });

  table.add("move_jobs_to_folder", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto request = TRY(a.get<MoveJobsToFolderRequest>("request"));
    // TRY passes on only what fails the whole call, such as an unknown folder. Jobs that could not
    // be moved are part of a successful answer, so a caller has to read its "errors" list.
    return move_jobs_result_to_json(TRY(folder_step(s, "move_jobs_to_folder", [&](db::Conn& c) {
      return move_jobs_to_folder(c, request.job_ids, request.folder_id);
    })));
  });
}

void register_bulk_commands(app::CommandTable& table) {
  table.add("bulk_rename_jobs", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto request = TRY(a.get<BulkRenameRequest>("request"));
    // There is no TRY because BulkResult is not an error type: the command succeeds even when
    // every job failed, and the failures are in the answer.
    const BulkResult result = bulk_rename_jobs(jobs::job_context(s), request.job_ids, request.prefix.value_or(""),
                                               request.suffix.value_or(""));
    return bulk_result_to_json(result, "renamed");
  });

  // Each deletion looks at the files the jobs' paths name, which may lie on a mount that stopped
  // answering.
  table.add("bulk_delete_jobs", app::OwnTask{app::deadlines::library_work}, {"request"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto request = TRY(a.get<BulkDeleteRequest>("request"));
              // Unlike the rename, this passes the command's arguments into the job context as
              // well.
              return bulk_result_to_json(bulk_delete_jobs(jobs::job_context(s, a), request.job_ids), "deleted");
            });
}

void register_browser_host_commands(app::CommandTable& table) {
  // The browsers' folders lie under the home folder, which may be on a mount that stopped
  // answering: every look and write there runs inside util::outside's wait, with the command's
  // token and deadline.
  table.add("install_browser_extension_host", app::OwnTask{app::deadlines::file_check}, {"browser", "extensionId"},
            [](const CommandArgs& a, AppState&) -> Result<Json> {
    // The browser is decoded before the extension id, so when both are bad the error is about the
    // browser.
    const app::Browser browser = TRY(browser_arg(a));
    auto extension_id = TRY(a.get<std::string>("extensionId"));
    // The closure owns its copies of the browser, the id and the home folder and refers to nothing
    // on the handler's stack; keep it that way, since the wait is bounded by the token and the
    // deadline. `home` is read from the environment when the closure is built, before the wait
    // starts.
    const auto manifest = TRY(util::outside::run_result(
        "install the browser's host",
        [browser, extension_id = std::move(extension_id), home = home_dir_from_env()] {
          return install_browser_host(browser, extension_id, {.home = home});
        },
        a.cancel(), a.deadline()));
    // The manifest's path goes back as text, so the caller can show where the host was installed.
    return Json(path_text(manifest));
  });

  table.add("browser_extension_host_installed", app::OwnTask{app::deadlines::file_check}, {"browser"},
            [](const CommandArgs& a, AppState&) -> Result<Json> {
    const app::Browser browser = TRY(browser_arg(a));
    // Uses run, not run_result, because the check yields a plain value and not a Result. An error
    // here therefore comes from the wait, while "not installed" is an ordinary answer.
    return Json(TRY(util::outside::run(
        "look for the browser's host", [browser, home = home_dir_from_env()] { return browser_host_installed(browser, home); },
        a.cancel(), a.deadline())));
  });

  table.add("uninstall_browser_extension_host", app::OwnTask{app::deadlines::file_check}, {"browser"},
            [](const CommandArgs& a, AppState&) -> Result<Json> {
    const app::Browser browser = TRY(browser_arg(a));
    // The removal has no value to return, only a status; TRY turns a failed removal or an ended
    // wait into the command's error before null is answered.
    TRY(util::outside::run_result(
        "remove the browser's host", [browser, home = home_dir_from_env()] { return uninstall_browser_host(browser, home); },
        a.cancel(), a.deadline()));
    return Json(nullptr);
  });
}

// The setters are the settings module's; a change of auto_update_enabled takes effect at the
// next start (there is no updater on this system: the value is only stored).
void register_setting_getters(app::CommandTable& table) {
  // Reads the settings state in memory terms only: no database step and no error path, so the
  // handler has no TRY.
  table.add("get_auto_update_enabled", Dispatch::task, {}, [](const CommandArgs&, AppState& s) -> Result<Json> {
    return Json(s.settings->read().auto_update_enabled);
  });

  table.add("get_meeting_recording_full_hd", Dispatch::task, {}, [](const CommandArgs&, AppState& s) -> Result<Json> {
    return Json(s.settings->read().meeting_recording_full_hd);
  });
}

}  // namespace

void register_commands(app::CommandTable& table) {
  // The four groups share no command name and none relies on another having run, so a new group
  // can be added at any place.
  register_folder_commands(table);
  register_bulk_commands(table);
  register_browser_host_commands(table);
  register_setting_getters(table);
}

}  // namespace talvora_offline_lib::library
