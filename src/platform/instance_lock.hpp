#pragma once
// The single-instance guard of a data folder: an exclusive advisory lock on a lock file in it, held
// for the life of the process. Two processes must never run queue workers against one library.
#include <filesystem>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace talvora_offline_lib::platform {

// Why the lock was not taken: someone else holds it, or the lock file itself failed.
struct InstanceLockError {
  enum class Kind { held_elsewhere, other };
  Kind kind = Kind::other;
  std::string text;
};

class InstanceLock {
 public:
  // Takes the lock on `path` without waiting (the file is created 0600 when missing). When another
  // process, or another holder in this one, has it: held_elsewhere, "another Talvora instance is
  // already running with the data folder {folder}". Other failures: "instance lock {path}: {cause}".
  static Expected<std::unique_ptr<InstanceLock>, InstanceLockError> acquire(const std::filesystem::path& path);

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // releases the lock

  const std::filesystem::path& path() const { return path_; }

 private:
  InstanceLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace talvora_offline_lib::platform
