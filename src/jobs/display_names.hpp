#pragma once
// The names a job is shown under: the name given, else the media file's name.
#include <optional>
#include <string>
#include <string_view>

namespace talvora_offline_lib::jobs {

// The last file-name component of `path` read as a file-system path; none for a lone slash, an
// empty text or a path ending in "..".
std::optional<std::string> file_name_of(std::string_view path);

// The last file-name component of `path` read as a file-system path ("/recordings/day 1/" gives
// "day 1"); the whole text when there is none (a lone slash, or a path ending in "..").
std::string file_name_or_path(std::string_view path);

// `name` exactly as given when it has something besides white space, else the file name of `path`.
std::string display_name_for(const std::optional<std::string>& name, std::string_view path);

}  // namespace talvora_offline_lib::jobs
