/*
 * Closes the descriptor already held before taking another, so reassignment does not leak the old
 * one.
 */
#include "util/unique_fd.hpp"

#include <unistd.h>

namespace talvora_offline_lib::util {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace talvora_offline_lib::util
