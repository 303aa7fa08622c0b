#pragma once
// Text helpers shared by the job commands.
#include <optional>
#include <string>
#include <string_view>

namespace talvora_offline_lib::jobs {

// Trims every Unicode White_Space character (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view trim_unicode_space(std::string_view text);

// The last file-name component of `path` read as a file-system path; none for a lone slash, an
// empty text or a path ending in "..".
std::optional<std::string> file_name_of(std::string_view path);

// The last file-name component of `path` read as a file-system path ("/recordings/day 1/" gives
// "day 1"); the whole text when there is none (a lone slash, or a path ending in "..").
std::string file_name_or_path(std::string_view path);

// `name` exactly as given when it has something besides white space, else the file name of `path`.
std::string display_name_for(const std::optional<std::string>& name, std::string_view path);

}  // namespace talvora_offline_lib::jobs
