#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "util/log.hpp"

namespace talvora_offline_lib::util {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::util";

// Step (bits 24..31, 1-based) and error number (bits 0..23) of an injected failure; 0: none.
std::atomic<std::uint32_t> g_injected{0};
// The error number of an injected read failure; 0: none.
std::atomic<int> g_injected_read{0};

struct Injection {
  WriteStep step{};
  int error = 0;
  bool hits(WriteStep s) const { return error != 0 && step == s; }
};

Injection take_injection() {
  std::uint32_t packed = g_injected.exchange(0);
  if (packed == 0) return {};
  return Injection{static_cast<WriteStep>((packed >> 24) - 1), static_cast<int>(packed & 0xFFFFFF)};
}

std::string os_error(int error) { return std::system_category().message(error); }

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// 0, or the error number of the failed write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Flushes the folder's entry list so a completed rename is on disk. The new content is already in
// place when this runs, so a failure here is only logged: reporting it would make the caller
// believe the old content is still there.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    TLOG_WARN(kLogTarget, "folder sync after rename failed", {"path", folder}, {"error", os_error(errno)});
  }
  if (fd >= 0) ::close(fd);
}

// Opens a new temporary file beside the target with a name no one else uses.
int open_unique_temp(const std::filesystem::path& path, std::uint32_t mode, std::filesystem::path& temp) {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = fmt::format("{:x}{:x}{:x}", ::getpid(), counter.fetch_add(1), rd());
    temp = path;
    temp += ".tmp." + suffix;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes `bytes` to a new temporary file beside `path` (or to `fixed_temp`, truncated) and flushes
// it; the file is closed and left for the caller to move into place. The mode: exactly `mode`, or
// none to let the umask shape 0666 (only for a new file created here; a reused temporary file keeps
// the mode it had).
Expected<std::filesystem::path, WriteFailure> write_temp(const std::filesystem::path& path,
                                                         const std::filesystem::path* fixed_temp,
                                                         std::string_view bytes, std::optional<std::uint32_t> mode,
                                                         const Injection& inj) {
  std::filesystem::path temp;
  int fd;
  const auto create_mode = mode.value_or(0666);
  if (fixed_temp) {
    temp = *fixed_temp;
    // A symbolic link planted at the temporary name is refused rather than followed.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, create_mode);
  } else {
    fd = open_unique_temp(path, create_mode, temp);
  }
  auto failure = [&](WriteStep step, int error) {
    return std::unexpected(WriteFailure{step, temp, error});
  };
  if (fd < 0) return failure(WriteStep::open, errno);
  if (inj.hits(WriteStep::open)) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failure(WriteStep::open, inj.error);
  }

  auto fail = [&](WriteStep step, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failure(step, error);
  };
  // A reused temporary file keeps its old permissions through O_TRUNC; set them outright.
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) return fail(WriteStep::write, errno);
  if (inj.hits(WriteStep::write)) return fail(WriteStep::write, inj.error);
  if (int e = write_all(fd, bytes); e != 0) return fail(WriteStep::write, e);
  int sync_error = inj.hits(WriteStep::sync) ? inj.error : (::fsync(fd) != 0 ? errno : 0);
  if (sync_error != 0) return fail(WriteStep::sync, sync_error);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return failure(WriteStep::sync, e);
  }
  return temp;
}

Expected<void, WriteFailure> write_steps(const std::filesystem::path& path, const std::filesystem::path* fixed_temp,
                                         std::string_view bytes, std::optional<std::uint32_t> mode) {
  const Injection inj = take_injection();
  const std::filesystem::path temp = TRY(write_temp(path, fixed_temp, bytes, mode, inj));
  int rename_error = inj.hits(WriteStep::rename) ? inj.error
                                                 : (::rename(temp.c_str(), path.c_str()) != 0 ? errno : 0);
  if (rename_error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(WriteFailure{WriteStep::rename, temp, rename_error});
  }
  sync_folder(folder_of(path));
  return {};
}

// ---- publishing new files

// Forced fallbacks of the name-taking step (fs_testing::publish_without).
std::atomic<int> g_publish_level{0};

// Errors that say a file system has no such operation, rather than that this one failed.
bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

// Moves `temp` to `target` only if nothing, not even a dangling link, is there: 0 when published,
// EEXIST when the name is taken (`temp` stays), another error number otherwise (`temp` stays).
int publish_if_free(const std::filesystem::path& temp, const std::filesystem::path& target) {
  const int level = g_publish_level.load(std::memory_order_relaxed);
  if (level < 1) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EPERM is a real refusal here (a sticky folder), not a missing feature.
    if (errno == EPERM || !unsupported(errno)) return errno;
  }
  if (level < 2) {
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      return 0;
    }
    if (!unsupported(errno)) return errno;
  }
  // No way to publish in one step: an empty file created exclusively takes the name, and the rename
  // fills it. Readers may see it empty for that moment; no other writer can take the name.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(target.c_str());
    return e;
  }
  return 0;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileId> id_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Takes a published name back to its temporary file, but only while it is still that file.
void withdraw(const std::filesystem::path& published, const std::filesystem::path& temp, const FileId& id) {
  const auto now = id_of(published);
  if (!now || now->dev != id.dev || now->ino != id.ino) return;
  (void)::rename(published.c_str(), temp.c_str());
}

constexpr int kMaxTries = 10'000;

// Publication with its failure as an error number: the step that failed names the file.
struct PublishFailure {
  std::filesystem::path temp;
  std::filesystem::path target;  // empty: no free name
  int error = 0;
};

Expected<std::vector<std::filesystem::path>, PublishFailure> publish_all(const std::filesystem::path& folder,
                                                                         std::span<const std::filesystem::path> temps,
                                                                         const NamesForTry& names) {
  std::vector<FileId> ids;
  for (const auto& t : temps) ids.push_back(id_of(t).value_or(FileId{}));
  auto remove_temps = [&] {
    for (const auto& t : temps) ::unlink(t.c_str());
  };
  for (int n = 1; n <= kMaxTries; ++n) {
    const std::vector<std::string> wanted = names(n);
    if (wanted.size() != temps.size()) break;
    std::vector<std::filesystem::path> published;
    int error = 0;
    for (std::size_t i = 0; i < temps.size() && error == 0; ++i) {
      const std::filesystem::path target = folder / wanted[i];
      error = publish_if_free(temps[i], target);
      if (error == 0) published.push_back(target);
      if (error != 0 && error != EEXIST) {
        for (std::size_t k = 0; k < published.size(); ++k) withdraw(published[k], temps[k], ids[k]);
        remove_temps();
        return std::unexpected(PublishFailure{temps[i], target, error});
      }
    }
    if (error == 0) {
      sync_folder(folder);
      return published;
    }
    for (std::size_t k = 0; k < published.size(); ++k) withdraw(published[k], temps[k], ids[k]);
  }
  remove_temps();
  return std::unexpected(PublishFailure{temps.empty() ? std::filesystem::path() : temps[0], {}, EEXIST});
}

std::string publish_failure_text(const std::filesystem::path& folder, const PublishFailure& f) {
  if (f.target.empty()) return fmt::format("no free name in {} for {}", folder.string(), f.temp.string());
  return fmt::format("publish {} as {}: {}", f.temp.string(), f.target.string(), os_error(f.error));
}

NamesForTry numbered(std::string name) {
  return [name = std::move(name)](int n) { return std::vector<std::string>{numbered_file_name(name, n)}; };
}

// Replaces a regular file at `target` with `temp` (the user confirmed it): 0 or the error number,
// ELOOP for a symbolic link there and EISDIR for anything else that is not a regular file.
int replace_regular(const std::filesystem::path& temp, const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISREG(st.st_mode)) return EISDIR;
  } else if (errno != ENOENT) {
    return errno;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return errno;
  sync_folder(folder_of(target));
  return 0;
}

Status write_through(const std::filesystem::path& path, const std::filesystem::path* fixed_temp, std::string_view bytes,
                     std::uint32_t mode) {
  auto done = write_steps(path, fixed_temp, bytes, mode);
  if (done) return {};
  const WriteFailure& f = done.error();
  if (f.step == WriteStep::rename) {
    return err(fmt::format("rename {} -> {}: {}", f.temp.string(), path.string(), os_error(f.error)));
  }
  return err(fmt::format("write {}: {}", f.temp.string(), os_error(f.error)));
}

}  // namespace

Status atomic_write(const std::filesystem::path& path, std::string_view bytes, std::uint32_t mode) {
  return write_through(path, nullptr, bytes, mode);
}

Status atomic_write_via(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view bytes,
                        std::uint32_t mode) {
  return write_through(path, &temp, bytes, mode);
}

Status check_write_target(std::string_view what, const std::filesystem::path& path) {
  if (!path.is_absolute()) return err(fmt::format("{} must be an absolute path: {}", what, path.string()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return err(fmt::format("{} {}: {}", what, path.string(), os_error(errno)));
  }
  if (S_ISLNK(st.st_mode)) return err(fmt::format("{} {} is a symbolic link; choose another name", what, path.string()));
  if (!S_ISREG(st.st_mode)) return err(fmt::format("{} {} is not a regular file", what, path.string()));
  return {};
}

Status check_target_folder(std::string_view what, const std::filesystem::path& path) {
  if (!path.is_absolute()) return err(fmt::format("{} must be an absolute path: {}", what, path.string()));
  struct stat st {};
  // Not there yet (or not reachable): making the folder reports why.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return err(fmt::format("{} {} is not a folder", what, path.string()));
  return {};
}

Result<TempBeside> create_temp_beside(const std::filesystem::path& target) {
  TempBeside temp;
  temp.fd = open_unique_temp(target, 0666, temp.path);
  if (temp.fd < 0) return err(fmt::format("create {}: {}", target.string(), os_error(errno)));
  return temp;
}

std::string numbered_file_name(std::string_view file_name, int n) {
  if (n <= 1) return std::string(file_name);
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", file_name, n);
  return fmt::format("{} ({}){}", file_name.substr(0, dot), n, file_name.substr(dot));
}

Result<std::vector<std::filesystem::path>> publish_new_files(const std::filesystem::path& folder,
                                                             std::span<const std::filesystem::path> temps,
                                                             const NamesForTry& names) {
  auto published = publish_all(folder, temps, names);
  if (!published) return err(publish_failure_text(folder, published.error()));
  return std::move(*published);
}

Result<std::filesystem::path> publish_temp(const std::filesystem::path& temp, const std::filesystem::path& target,
                                           TakenName taken) {
  if (taken == TakenName::replace_confirmed) {
    const int e = replace_regular(temp, target);
    if (e == 0) return target;
    ::unlink(temp.c_str());
    if (e == ELOOP) return err(fmt::format("{} is a symbolic link; choose another name", target.string()));
    if (e == EISDIR) return err(fmt::format("{} is not a regular file", target.string()));
    return err(fmt::format("rename {} -> {}: {}", temp.string(), target.string(), os_error(e)));
  }
  const std::filesystem::path one[] = {temp};
  auto published = TRY(publish_new_files(folder_of(target), one, numbered(target.filename().string())));
  return std::move(published.front());
}

Expected<std::vector<std::filesystem::path>, WriteFailure> write_new_user_files(
    const std::filesystem::path& folder, std::span<const std::string_view> contents, const NamesForTry& names) {
  const Injection inj = take_injection();
  std::vector<std::filesystem::path> temps;
  auto drop_temps = [&] {
    for (const auto& t : temps) ::unlink(t.c_str());
  };
  // The temporary files are named after the first try's names, so a leftover says whose it was.
  const std::vector<std::string> first = names(1);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::filesystem::path like = folder / (i < first.size() ? first[i] : std::string("new"));
    auto temp = write_temp(like, nullptr, contents[i], std::nullopt, inj);
    if (!temp) {
      drop_temps();
      return std::unexpected(temp.error());
    }
    temps.push_back(std::move(*temp));
  }
  if (inj.hits(WriteStep::rename)) {
    drop_temps();
    return std::unexpected(WriteFailure{WriteStep::rename, temps.empty() ? folder : temps[0], inj.error});
  }
  auto published = publish_all(folder, temps, names);
  if (!published)
    return std::unexpected(WriteFailure{WriteStep::rename, published.error().temp, published.error().error});
  return std::move(*published);
}

Expected<std::filesystem::path, WriteFailure> write_user_file(const std::filesystem::path& target,
                                                              std::string_view bytes, TakenName taken) {
  if (taken == TakenName::next_free) {
    const std::string_view one[] = {bytes};
    auto written = TRY(write_new_user_files(folder_of(target), one, numbered(target.filename().string())));
    return std::move(written.front());
  }
  const Injection inj = take_injection();
  const std::filesystem::path temp = TRY(write_temp(target, nullptr, bytes, std::nullopt, inj));
  const int e = inj.hits(WriteStep::rename) ? inj.error : replace_regular(temp, target);
  if (e != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(WriteFailure{WriteStep::rename, temp, e});
  }
  return target;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  if (g_injected_read.load(std::memory_order_relaxed) != 0) {
    if (const int injected = g_injected_read.exchange(0); injected != 0) {
      ec = std::error_code(injected, std::system_category());
      return std::nullopt;
    }
  }
  // Non-blocking, so that a FIFO planted under an expected name answers at once instead of holding
  // the reader; regular files read as always.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::system_category());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto bytes = read_file(path, ec);
  if (!bytes) return err(fmt::format("read {}: {}", path.string(), ec.message()));
  return std::move(*bytes);
}

namespace fs_testing {
void fail_next_write(WriteStep step, int error) {
  g_injected.store(((static_cast<std::uint32_t>(step) + 1) << 24) | (static_cast<std::uint32_t>(error) & 0xFFFFFF));
}
void fail_next_read(int error) { g_injected_read.store(error); }
void publish_without(int level) { g_publish_level.store(level); }
}  // namespace fs_testing

}  // namespace talvora_offline_lib::util
