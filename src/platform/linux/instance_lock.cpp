// The instance lock on Linux: flock on a close-on-exec descriptor, so a child process we start
// never inherits the lock and keeps it after we are gone.
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace talvora_offline_lib::platform {
namespace {
std::string os_error(int error) { return std::error_code(error, std::system_category()).message(); }

std::unexpected<InstanceLockError> lock_failure(const std::filesystem::path& path, int error) {
  return std::unexpected(InstanceLockError{.text = fmt::format("instance lock {}: {}", path.string(), os_error(error))});
}
}  // namespace

Expected<std::unique_ptr<InstanceLock>, InstanceLockError> InstanceLock::acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return lock_failure(path, errno);

  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected(InstanceLockError{
          .kind = InstanceLockError::Kind::held_elsewhere,
          .text = fmt::format("another Talvora instance is already running with the data folder {}",
                              path.parent_path().string())});
    }
    return lock_failure(path, error);
  }

  // The holder's pid, for whoever looks at the folder; the lock itself is what counts.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(path, fd));
}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace talvora_offline_lib::platform
