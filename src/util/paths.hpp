#pragma once
// Where the application keeps its files. The desktop application and the --mcp process compute the
// same paths from the environment.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::util {

inline constexpr std::string_view kAppIdentifier = "com.talvora.offline";

// The user's home: $HOME when set and not empty, else the home folder of the password database;
// empty when neither is known.
std::filesystem::path home_dir();

// $XDG_DATA_HOME/com.talvora.offline, else <home>/.local/share/com.talvora.offline; empty when there is
// no home either (never a shared temporary folder). Holds the library database, settings, models and
// recordings. Only forms the path.
std::filesystem::path app_data_dir();

// The folder of the activity log, bridge socket, browser status files and boot settings. On this
// platform it is the same folder as app_data_dir().
std::filesystem::path app_support_dir();

// $XDG_STATE_HOME/com.talvora.offline/logs, else <home>/.local/state/com.talvora.offline/logs, else
// (no home at all) the temporary folder joined with com.talvora.offline and logs. Only forms the path.
std::filesystem::path log_dir();

// Creates a folder and its missing parents with mode 0700 for the folders it creates.
bool create_private_dir(const std::filesystem::path& dir, std::error_code& ec);

// The one rule for the application's own folder, for those who write into it and those who read
// from it: a folder (not a link), this user's, open to no one else. A folder of ours that is open
// to others (made under a lenient umask, say) is closed to owner-only, and that is logged. Errors:
// "{dir}: {cause}", "{dir} is not a folder", "{dir} belongs to another user", "{dir} is open to other
// users and could not be closed: {cause}".
Status secure_private_dir(const std::filesystem::path& dir);

// create_private_dir, then secure_private_dir. Errors: "no folder for the application's files",
// "create {dir}: {cause}", and those of secure_private_dir.
Status ensure_owned_private_dir(const std::filesystem::path& dir);

}  // namespace talvora_offline_lib::util
