#include "support/stopped_mount.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/child_end.hpp"
#include "support/test_support.hpp"
#include "test_paths.h"

extern char** environ;

namespace talvora_test {

namespace fs = std::filesystem;

namespace {

bool listed_in_mounts(const fs::path& mount_point) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  const std::string wanted = " " + mount_point.string() + " ";
  while (std::getline(mounts, line))
    if (line.find(wanted) != std::string::npos) return true;
  return false;
}

}  // namespace

StoppedMount::StoppedMount(const fs::path& folder) : mount_point_(folder / "mnt") {
  fs::create_directories(mount_point_);
  const fs::path script = fs::path(TALVORA_SOURCE_DIR) / "tests/support/one_file_fs.py";
  // Debian's interpreter: it is the one that sees python3-fusepy.
  std::vector<std::string> argv_text = {"/usr/bin/python3", script.string(), mount_point_.string()};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // In a process group of its own, so that no signal meant for the test's group reaches it, and
  // with its output in the folder, for a test that finds the mount gone.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string log = (folder / "daemon.log").string();
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  const int spawned = ::posix_spawn(&daemon_, argv[0], &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    daemon_ = -1;
    return;
  }
  mounted_ = eventually(
      [&] {
        if (!listed_in_mounts(mount_point_)) return false;
        struct ::stat st {};
        return ::stat(file().c_str(), &st) == 0;
      },
      std::chrono::seconds(60));
}

std::size_t StoppedMount::looks_waiting() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream wchan(it->path() / "wchan");
    std::string where;
    std::getline(wchan, where);
    // Where the kernel parks a request to a FUSE daemon until the daemon answers it.
    if (where == "request_wait_answer") ++n;
  }
  return n;
}

void StoppedMount::stop() {
  if (daemon_ > 0) ::kill(daemon_, SIGSTOP);
}

void StoppedMount::resume() {
  if (daemon_ > 0) ::kill(daemon_, SIGCONT);
}

StoppedMount::~StoppedMount() {
  if (daemon_ <= 0) return;
  resume();
  // The daemon ends once its mount goes; a lazy unmount cannot hang on a request still in flight.
  std::vector<std::string> argv_text = {"/usr/bin/fusermount", "-u", "-z", mount_point_.string()};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t unmount = -1;
  if (::posix_spawn(&unmount, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(unmount, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Given time to leave on its own once unmounted, then ended; reaped either way.
  end_child(daemon_, std::chrono::seconds(20), SIGINT);
}

}  // namespace talvora_test
