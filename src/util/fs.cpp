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

struct Injection {
  fs_testing::WriteStep step{};
  int error = 0;
  bool hits(fs_testing::WriteStep s) const { return error != 0 && step == s; }
};

Injection take_injection() {
  std::uint32_t packed = g_injected.exchange(0);
  if (packed == 0) return {};
  return Injection{static_cast<fs_testing::WriteStep>((packed >> 24) - 1), static_cast<int>(packed & 0xFFFFFF)};
}

std::string os_error(int error) { return std::system_category().message(error); }

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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

Status write_through(const std::filesystem::path& path, const std::filesystem::path* fixed_temp, std::string_view bytes,
                     std::uint32_t mode) {
  Injection inj = take_injection();
  std::filesystem::path temp;
  int fd;
  if (fixed_temp) {
    temp = *fixed_temp;
    // A symbolic link planted at the temporary name is refused rather than followed.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  } else {
    fd = open_unique_temp(path, mode, temp);
  }
  if (fd < 0) return err(fmt::format("write {}: {}", temp.string(), os_error(errno)));
  if (inj.hits(fs_testing::WriteStep::open)) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err(fmt::format("write {}: {}", temp.string(), os_error(inj.error)));
  }

  auto fail = [&](int error) -> Status {
    ::unlink(temp.c_str());
    return err(fmt::format("write {}: {}", temp.string(), os_error(error)));
  };
  // A reused temporary file keeps its old permissions through O_TRUNC; set them outright.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  Status written = inj.hits(fs_testing::WriteStep::write) ? err(os_error(inj.error)) : write_all(fd, bytes);
  if (!written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err(fmt::format("write {}: {}", temp.string(), written.error()));
  }
  int sync_error = inj.hits(fs_testing::WriteStep::sync) ? inj.error : (::fsync(fd) != 0 ? errno : 0);
  if (sync_error != 0) {
    ::close(fd);
    return fail(sync_error);
  }
  if (::close(fd) != 0) return fail(errno);

  int rename_error = inj.hits(fs_testing::WriteStep::rename) ? inj.error
                                                             : (::rename(temp.c_str(), path.c_str()) != 0 ? errno : 0);
  if (rename_error != 0) {
    ::unlink(temp.c_str());
    return err(fmt::format("rename {} -> {}: {}", temp.string(), path.string(), os_error(rename_error)));
  }
  sync_folder(folder_of(path));
  return {};
}

}  // namespace

Status atomic_write(const std::filesystem::path& path, std::string_view bytes, std::uint32_t mode) {
  return write_through(path, nullptr, bytes, mode);
}

Status atomic_write_via(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view bytes,
                        std::uint32_t mode) {
  return write_through(path, &temp, bytes, mode);
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
}  // namespace fs_testing

}  // namespace talvora_offline_lib::util
