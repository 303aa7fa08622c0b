#pragma once
// What the page's scoped host calls may reach once the access list (app/plugin_acl.hpp) has let
// them through: which addresses the URL opener hands to the system, which files a page may read
// whole, and the one file it may open with its default application.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::desktop {

// mailto:, tel:, http://, https:// and the system-settings scheme, each with something after it.
// The scheme is compared without regard to case.
bool opener_url_in_scope(std::string_view url);

// Absolute paths whose real location (links and ".." resolved) lies strictly below one of `roots`.
bool read_path_in_scope(const std::filesystem::path& path, std::span<const std::filesystem::path> roots);

// $HOME, /Volumes, /mnt and /media.
std::vector<std::filesystem::path> default_read_roots();

// True only for `allowed` itself (the assistant extension bundle among the application's resources),
// compared after resolving links.
bool open_path_in_scope(const std::filesystem::path& path, const std::filesystem::path& allowed);

}  // namespace talvora_offline_lib::desktop
