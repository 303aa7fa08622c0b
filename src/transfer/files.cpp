#include "transfer/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "util/uuid.hpp"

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

std::string partial_name_for(std::string_view file_name) {
  std::string_view stem = file_name;
  const std::size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) stem = file_name.substr(0, dot);
  // Eight hex digits of a fresh random UUID.
  const std::string random = util::new_uuid_v4().substr(0, 8);
  return std::string(stem) + "." + random + ".partial";
}

Result<int> create_exclusive(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(errno_text(errno));
  return fd;
}

void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
  note_file_step(FileStep::sync_folder, dir);
}

Status rename_and_sync(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return err(errno_text(errno));
  note_file_step(FileStep::rename, from);
  sync_folder(to.parent_path());
  return {};
}

}  // namespace talvora_offline_lib::transfer
