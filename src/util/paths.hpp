#pragma once
// Where the application keeps its files. The desktop application and the --mcp process compute the
// same paths from the environment.
#include <filesystem>
#include <string_view>

namespace talvora_offline_lib::util {

inline constexpr std::string_view kAppIdentifier = "com.talvora.offline";

// $XDG_DATA_HOME/com.talvora.offline, else $HOME/.local/share/com.talvora.offline, else the
// temporary folder joined with com.talvora.offline. Holds the library database, settings, models and
// recordings. Only forms the path.
std::filesystem::path app_data_dir();

// The folder of the activity log, bridge socket, browser status files and boot settings. On this
// platform it is the same folder as app_data_dir().
std::filesystem::path app_support_dir();

// $XDG_STATE_HOME/com.talvora.offline/logs, else $HOME/.local/state/com.talvora.offline/logs, else
// the temporary folder joined with com.talvora.offline and logs. Only forms the path.
std::filesystem::path log_dir();

// Creates a folder and its missing parents with mode 0700 for the folders it creates.
bool create_private_dir(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace talvora_offline_lib::util
