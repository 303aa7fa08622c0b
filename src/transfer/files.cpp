/*
 * Flushes files to disk, tells an optional watcher of each write step, and sweeps leftover
 * temporary files out of the library's imported folders. All threads share one watcher behind a
 * mutex; a step copies the pointer under the lock and calls it after release, so a watcher can
 * replace itself from inside its own call.
 */
#include "transfer/files.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "util/user_file.hpp"

namespace talvora_offline_lib::transfer {

namespace {

std::mutex watcher_mutex;
std::shared_ptr<const FileStepWatcher> watcher;

}  // namespace

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

void watch_file_steps(FileStepWatcher next) {
  auto held = next ? std::make_shared<const FileStepWatcher>(std::move(next)) : nullptr;
  std::lock_guard lock(watcher_mutex);
  watcher = std::move(held);
}

void note_file_step(FileStep step, const std::filesystem::path& path) {
  std::shared_ptr<const FileStepWatcher> current;
  {
    std::lock_guard lock(watcher_mutex);
    current = watcher;
  }
  if (current) (*current)(step, path);
}

int sync_file(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) return errno;
  note_file_step(FileStep::sync_file, path);
  return 0;
}

void remove_imported_partial_leftovers(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const fs::path imported = data_dir / "imported";
  std::error_code ec;
  // symlink_status does not follow links, so an "imported" that is a link is left alone, as is a
  // linked entry inside it.
  if (fs::symlink_status(imported, ec).type() != fs::file_type::directory) return;
  fs::directory_iterator it(imported, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    if (fs::symlink_status(it->path(), entry_ec).type() != fs::file_type::directory) continue;
    util::remove_temp_leftovers(it->path(), util::Leftovers::of_gone_writers);
  }
}

}  // namespace talvora_offline_lib::transfer
