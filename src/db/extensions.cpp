#include "db/extensions.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <system_error>

#include "db/conn.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::db {

namespace {

constexpr const char* kVecEntryPoint = "sqlite3_vec_init";

// The shared object is opened through SQLite's own VFS loader, so that this module needs no
// operating-system header; the handle stays open for the life of the process.
Status load_vec0(const std::filesystem::path& file) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs || !vfs->xDlOpen || !vfs->xDlSym)
    return err("load sqlite-vec: this SQLite library cannot load extensions");
  void* handle = vfs->xDlOpen(vfs, file.c_str());
  if (!handle) {
    char message[512] = {};
    if (vfs->xDlError) vfs->xDlError(vfs, sizeof(message) - 1, message);
    return err(fmt::format("load sqlite-vec {}: {}", file.native(), message));
  }
  auto entry = vfs->xDlSym(vfs, handle, kVecEntryPoint);
  if (!entry) return err(fmt::format("load sqlite-vec {}: entry point {} not found", file.native(), kVecEntryPoint));
  // Its return code tells nothing useful: the only failure is running out of memory.
  sqlite3_auto_extension(entry);
  TLOG_DEBUG(kLogTarget, "sqlite-vec registered", {"path", file});
  return {};
}

Status register_once() {
  auto candidates = vec0_search_paths();
  for (const auto& file : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return load_vec0(file);
  }
  std::string looked;
  for (const auto& file : candidates) looked += (looked.empty() ? "" : ", ") + file.native();
  return err(fmt::format("load sqlite-vec: vec0.so not found (looked at {})", looked));
}

}  // namespace

std::vector<std::filesystem::path> vec0_search_paths() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(exe.parent_path() / "vec0.so");
  if (const char* env = std::getenv("TALVORA_VEC0_PATH"); env && *env) out.emplace_back(env);
#ifdef TALVORA_DEPS_DIR
  out.emplace_back(std::filesystem::path(TALVORA_DEPS_DIR) / "lib" / "vec0.so");
#endif
  return out;
}

Status register_sqlite_extensions() {
  static const Status result = register_once();
  return result;
}

}  // namespace talvora_offline_lib::db
