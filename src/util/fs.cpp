#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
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

// The new file's mode: exactly `mode`, or none to let the umask shape 0666 (only for a new file
// created here; a reused temporary file keeps the mode it had).
Expected<void, WriteFailure> write_steps(const std::filesystem::path& path, const std::filesystem::path* fixed_temp,
                                         std::string_view bytes, std::optional<std::uint32_t> mode) {
  Injection inj = take_injection();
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

  int rename_error = inj.hits(WriteStep::rename) ? inj.error
                                                 : (::rename(temp.c_str(), path.c_str()) != 0 ? errno : 0);
  if (rename_error != 0) {
    ::unlink(temp.c_str());
    return failure(WriteStep::rename, rename_error);
  }
  sync_folder(folder_of(path));
  return {};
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

Expected<void, WriteFailure> atomic_write_user_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_steps(path, nullptr, bytes, std::nullopt);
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

Status replace_with_temp(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return err(fmt::format("rename {} -> {}: {}", temp.string(), target.string(), os_error(e)));
  }
  sync_folder(folder_of(target));
  return {};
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
}  // namespace fs_testing

}  // namespace talvora_offline_lib::util
