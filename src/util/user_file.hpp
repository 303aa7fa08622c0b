#pragma once
// The one door for every new file in a folder that is not the application's alone (a user's
// folder, a shared one): what a name may hold.
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::util {

// A part of a file name that comes from a person or from a stored setting (a suffix, a title
// before it is cleaned): it must not name another folder, so no '/', '\\', ".." or NUL. Error:
// "{what} may not hold a path separator or \"..\": {part}" (the part echoed shortened).
Status check_name_part(std::string_view what, std::string_view part);

}  // namespace talvora_offline_lib::util
