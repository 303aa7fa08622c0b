#include "transfer/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "util/uuid.hpp"

namespace talvora_offline_lib::transfer {

namespace {

std::mutex watcher_mutex;
std::shared_ptr<const FileStepWatcher> watcher;

std::mutex held_mutex;
std::set<std::filesystem::path>& held_partials() {
  static std::set<std::filesystem::path> held;
  return held;
}

bool is_held(const std::filesystem::path& path) {
  std::lock_guard lock(held_mutex);
  return held_partials().contains(path.lexically_normal());
}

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

bool is_partial_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".partial";
  constexpr std::size_t kDigits = 8;
  if (!name.ends_with(kSuffix)) return false;
  const std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  if (rest.size() < kDigits + 2 || rest[rest.size() - kDigits - 1] != '.') return false;
  for (char c : rest.substr(rest.size() - kDigits)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void hold_partial(const std::filesystem::path& path) {
  std::lock_guard lock(held_mutex);
  held_partials().insert(path.lexically_normal());
}

void release_partial(const std::filesystem::path& path) {
  std::lock_guard lock(held_mutex);
  held_partials().erase(path.lexically_normal());
}

void remove_partial_leftovers(const std::filesystem::path& dir, std::string_view stem_suffix) {
  namespace fs = std::filesystem;
  constexpr std::size_t kRandomAndSuffix = std::string_view(".12345678.partial").size();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!is_partial_name(name)) continue;
    if (!std::string_view(name).substr(0, name.size() - kRandomAndSuffix).ends_with(stem_suffix)) continue;
    std::error_code entry_ec;
    if (fs::symlink_status(it->path(), entry_ec).type() != fs::file_type::regular) continue;
    if (is_held(it->path())) continue;
    fs::remove(it->path(), entry_ec);
  }
}

void remove_imported_partial_leftovers(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const fs::path imported = data_dir / "imported";
  std::error_code ec;
  if (fs::symlink_status(imported, ec).type() != fs::file_type::directory) return;
  fs::directory_iterator it(imported, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    if (fs::symlink_status(it->path(), entry_ec).type() != fs::file_type::directory) continue;
    remove_partial_leftovers(it->path(), "");
  }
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

HeldPartial::HeldPartial(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
  if (path_) hold_partial(*path_);
}

HeldPartial::~HeldPartial() {
  if (!path_) return;
  std::error_code ec;
  std::filesystem::remove(*path_, ec);
  release_partial(*path_);
}

Result<std::filesystem::path> place_at_free_name(const std::filesystem::path& from, const std::filesystem::path& wanted,
                                                 const std::set<std::string>& taken) {
  const std::filesystem::path folder = wanted.parent_path();
  const std::string stem = wanted.stem().string();
  const std::string ext = wanted.extension().string();
  // Far more names than any folder of ours holds; past them something else is wrong.
  constexpr int kMaxTries = 10'000;
  for (int n = 1; n <= kMaxTries; ++n) {
    const std::filesystem::path candidate = n == 1 ? wanted : folder / fmt::format("{} ({}){}", stem, n, ext);
    if (taken.contains(candidate.filename().string())) continue;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return err(errno_text(errno));
    }
    note_file_step(FileStep::rename, from);
    sync_folder(folder);
    return candidate;
  }
  return err(errno_text(EEXIST));
}

Status rename_and_sync(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return err(errno_text(errno));
  note_file_step(FileStep::rename, from);
  sync_folder(to.parent_path());
  return {};
}

}  // namespace talvora_offline_lib::transfer
