#pragma once
// SQLite extensions the library needs on every connection.
#include <filesystem>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::db {

// Registers sqlite-vec (entry point sqlite3_vec_init of vec0.so) as an automatic extension of the
// SQLite library, so every connection opened afterwards has the `vec0` virtual-table module. Runs
// once per process; later and concurrent calls give the first call's result. Must run before the
// library database opens.
Status register_sqlite_extensions();

// Where vec0.so is looked for, in order: beside the running executable, the file named by the
// environment variable TALVORA_VEC0_PATH, then the dependency cache the program was built with.
std::vector<std::filesystem::path> vec0_search_paths();

}  // namespace talvora_offline_lib::db
