#pragma once
// A small FUSE file system in a test's own folder whose daemon the test can stop: a file on it then
// behaves as one on a network mount that stopped answering (every look at it blocks until the
// daemon goes on). The mount holds one regular file, "a.wav".
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace talvora_test {

class StoppedMount {
 public:
  // Mounts under `folder` (which must be the test's own) and waits until the file can be read.
  explicit StoppedMount(const std::filesystem::path& folder);
  // Lets the daemon go on, unmounts and waits until the daemon has exited.
  ~StoppedMount();
  StoppedMount(const StoppedMount&) = delete;
  StoppedMount& operator=(const StoppedMount&) = delete;

  // False when the mount could not be made (the test should fail then, not skip).
  bool mounted() const { return mounted_; }
  // The regular file on the mount.
  std::filesystem::path file() const { return mount_point_ / "a.wav"; }

  void stop();    // SIGSTOP: every look at the mount blocks
  void resume();  // SIGCONT

  // How many threads of this process wait for an answer of a FUSE daemon now: while the daemon is
  // stopped, the looks at its file that are under way.
  static std::size_t looks_waiting();

 private:
  std::filesystem::path mount_point_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

}  // namespace talvora_test
