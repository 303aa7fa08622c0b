/*
 * Looks up the type, size and identity of paths, handing the blocking stat calls to run together
 * with the caller's cancellation token and deadline. stat_here does the lookup directly on the
 * current thread and is the work that stat and stat_all pass on. Beside this, a mutex-guarded
 * count records work still in progress, which wait_for_work_left can wait to see reach zero.
 */
#include "util/outside_path.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

namespace talvora_offline_lib::util::outside {

namespace fs = std::filesystem;

namespace {

// stat_here follows links, so a link to a regular file comes out as regular, not as symlink.
fs::file_type type_of(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISCHR(mode)) return fs::file_type::character;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  return fs::file_type::unknown;
}

// The threads of run() whose work has not returned. Never destroyed: a thread left behind may end
// while the process's statics are being destroyed.
struct WorkLeft {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
};

WorkLeft& work_left_record() {
  static auto* record = new WorkLeft();
  return *record;
}

}  // namespace

namespace detail {

// Must be paired with exactly one work_ended: the count is unsigned and would wrap if it were
// lowered below zero.
void work_began() {
  auto& w = work_left_record();
  std::lock_guard lock(w.mutex);
  ++w.count;
}

void work_ended() {
  auto& w = work_left_record();
  std::lock_guard lock(w.mutex);
  // Going from 2 to 1 wakes nobody, because waiters only care about zero.
  if (--w.count == 0) w.cv.notify_all();
}

}  // namespace detail

// False means the deadline passed with work still left. True holds only for that moment, as new
// work may begin once the lock is released.
bool wait_for_work_left(runtime::Deadline deadline) {
  auto& w = work_left_record();
  std::unique_lock lock(w.mutex);
  const auto none = [&] { return w.count == 0; };
  if (deadline == runtime::kNoDeadline) {
    w.cv.wait(lock, none);
    return true;
  }
  return w.cv.wait_until(lock, deadline, none);
}

std::size_t work_left() {
  auto& w = work_left_record();
  std::lock_guard lock(w.mutex);
  return w.count;
}

// An empty path and every stat failure, such as a missing file or a denied folder, give the same
// nullopt.
std::optional<FileState> stat_here(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileState{.type = type_of(st.st_mode),
                   .size = static_cast<std::uint64_t>(st.st_size),
                   .id = FileId{.device = st.st_dev, .inode = st.st_ino}};
}

Result<std::optional<FileState>> stat(const std::string& path, const runtime::CancellationToken& cancel,
                                      runtime::Deadline deadline, std::string_view why) {
  // The lambda copies the path because its thread may be left behind after the caller's string is
  // gone.
  return run(
      fmt::format("check {}", path), [path] { return stat_here(path); }, cancel, deadline, kLookWait, why);
}

Result<bool> is_regular_file(const std::string& path, const runtime::CancellationToken& cancel,
                             runtime::Deadline deadline, std::string_view why) {
  const auto state = TRY(stat(path, cancel, deadline, why));
  // A path that could not be examined counts as false, not as an error.
  return state && state->is_regular();
}

Result<std::vector<std::optional<FileState>>> stat_all(std::vector<std::string> paths,
                                                       const runtime::CancellationToken& cancel,
                                                       runtime::Deadline deadline) {
  if (paths.empty()) return std::vector<std::optional<FileState>>{};
  // Built before the call because the lambda moves `paths` away, and argument evaluation order is
  // not fixed.
  const std::string step = fmt::format("check {} media files", paths.size());
  return run(
      step,
      [paths = std::move(paths)] {
        std::vector<std::optional<FileState>> out;
        out.reserve(paths.size());
        // Results keep the order of the paths, with nullopt in the place of one that failed.
        for (const auto& p : paths) out.push_back(stat_here(p));
        return out;
      },
      cancel, deadline);
}

}  // namespace talvora_offline_lib::util::outside
