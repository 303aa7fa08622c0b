#include "transfer/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "util/uuid.hpp"

namespace talvora_offline_lib::transfer {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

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
}

Status rename_and_sync(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return err(errno_text(errno));
  sync_folder(to.parent_path());
  return {};
}

}  // namespace talvora_offline_lib::transfer
