#pragma once
// Handing addresses and files to the system's default applications.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::app {
class FileOpener;
}

namespace talvora_offline_lib::desktop {

// Opens an address with its default handler. The caller checks the scope.
Status open_url_with_system(std::string_view url);
// Opens a file with its default application.
Status open_path_with_system(const std::filesystem::path& path);
// open_path_with_system as AppState::file_opener.
std::shared_ptr<app::FileOpener> system_file_opener();
// Shows the items in the file manager (selected where the file manager can), else opens the folder
// of the first one.
Status reveal_items(std::span<const std::string> paths);

}  // namespace talvora_offline_lib::desktop
