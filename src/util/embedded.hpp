#pragma once
// Files embedded into the executable at build time (for example database migrations).
#include <optional>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::util {

// The bytes of an embedded file, by its path below src/ ("db/migrations/0001_init.sql").
std::optional<std::string_view> embedded_file(std::string_view path);

// The paths of every embedded file whose path starts with prefix, sorted by path.
std::vector<std::string_view> embedded_files(std::string_view prefix);

}  // namespace talvora_offline_lib::util
