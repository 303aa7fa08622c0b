/*
 * Reads whole files, and replaces files by way of a temporary one while keeping track of the step
 * that failed. Both public write functions go through write_through, which words the error, to
 * write_steps, which fills either a new temporary file beside the target or the fixed one it was
 * given and renames it into place. Two process-wide atomics let tests arm one failure for the next
 * write and one for the next read.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/user_file.hpp"

namespace talvora_offline_lib::util {
namespace {

// Step (bits 24..31, 1-based) and error number (bits 0..23) of an injected failure; 0: none.
std::atomic<std::uint32_t> g_injected{0};
// The error number of an injected read failure; 0: none.
std::atomic<int> g_injected_read{0};

// The exchange empties the slot as it reads it, so of two writes running at once only one meets
// the failure.
fs_detail::InjectedFailure take_injection() {
  std::uint32_t packed = g_injected.exchange(0);
  if (packed == 0) return {};
  return fs_detail::InjectedFailure{static_cast<WriteStep>((packed >> 24) - 1), static_cast<int>(packed & 0xFFFFFF)};
}

std::string os_error(int error) { return std::system_category().message(error); }

// A bare name such as "a.json" has an empty parent path, which cannot be opened as a folder; it
// stands for the current one.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}


// Writes `bytes` to the fixed temporary path, truncated, flushes it and closes it.
Expected<void, WriteFailure> write_fixed_temp(const std::filesystem::path& temp, std::string_view bytes,
                                              std::uint32_t mode, const fs_detail::InjectedFailure& inj) {
  auto failure = [&](WriteStep step, int error) { return std::unexpected(WriteFailure{step, temp, error}); };
  // A symbolic link planted at the temporary name is refused rather than followed.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failure(WriteStep::open, errno);
  // For failures once the descriptor is open; before that, `failure` alone is enough. The error
  // number is passed by value, so errno is read before close and unlink can change it.
  auto fail = [&](WriteStep step, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failure(step, error);
  };
  // Raised after the real open, so the file just created is removed again by `fail`.
  if (inj.hits(WriteStep::open)) return fail(WriteStep::open, inj.error);
  // A reused temporary file keeps its old permissions through O_TRUNC; set them outright.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(WriteStep::write, errno);
  if (inj.hits(WriteStep::write)) return fail(WriteStep::write, inj.error);
  if (int e = write_all(fd, bytes); e != 0) return fail(WriteStep::write, e);
  // The flush has to come before the rename; otherwise a power cut could leave the target's name
  // on content that never reached the disk.
  const int sync_error = inj.hits(WriteStep::sync) ? inj.error : (::fsync(fd) != 0 ? errno : 0);
  if (sync_error != 0) return fail(WriteStep::sync, sync_error);
  // `fail` is not used here, since it would close the descriptor a second time, when its number
  // may already belong to a file opened by another thread.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return failure(WriteStep::sync, e);
  }
  return {};
}

Expected<void, WriteFailure> write_steps(const std::filesystem::path& path, const std::filesystem::path* fixed_temp,
                                         std::string_view bytes, std::uint32_t mode) {
  if (!fixed_temp) {
    // Taken once and handed down, so that a failure meant for the rename passes through the
    // temporary write unspent and is still there afterwards.
    const fs_detail::InjectedFailure inj = take_injection();
    TempFile temp = TRY(write_temp_beside(path, bytes, mode, inj));
    const std::filesystem::path temp_path = temp.path();
    const int e = inj.hits(WriteStep::rename) ? inj.error : temp.rename_over(path);
    if (e != 0) return std::unexpected(WriteFailure{WriteStep::rename, temp_path, e});
    return {};
  }
  const fs_detail::InjectedFailure inj = take_injection();
  TRY(write_fixed_temp(*fixed_temp, bytes, mode, inj));
  const int rename_error =
      inj.hits(WriteStep::rename) ? inj.error : (::rename(fixed_temp->c_str(), path.c_str()) != 0 ? errno : 0);
  if (rename_error != 0) {
    ::unlink(fixed_temp->c_str());
    return std::unexpected(WriteFailure{WriteStep::rename, *fixed_temp, rename_error});
  }
  sync_folder(folder_of(path));
  return {};
}

Status write_through(const std::filesystem::path& path, const std::filesystem::path* fixed_temp, std::string_view bytes,
                     std::uint32_t mode) {
  auto done = write_steps(path, fixed_temp, bytes, mode);
  if (done) return {};
  const WriteFailure& f = done.error();
  // Only a rename involves two paths; failures to open, write or flush share the "write" wording.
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

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // The plain load spares ordinary reads the exchange. If two readers both see an armed failure,
  // the exchange gives it to one and the other reads on.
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
  // The size is only a hint for reserving memory. The loop reads until the end of the file, so a
  // file that grows meanwhile or reports size 0 is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Stored before close, which may change errno.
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

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write is not an error: if 4 of 10 bytes were taken, the next call gets the remaining
    // 6. Empty input makes no call at all and returns 0.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace fs_detail {
InjectedFailure take_injected_failure() { return take_injection(); }
}  // namespace fs_detail

namespace fs_testing {
void fail_next_write(WriteStep step, int error) {
  // The step is stored plus one so that WriteStep::open, whose value is 0, never looks like an
  // empty slot. Step sync (2) with error 5 packs to 0x03000005 and unpacks to 3 - 1 = 2 and 5. A
  // second call before the next write replaces the first.
  g_injected.store(((static_cast<std::uint32_t>(step) + 1) << 24) | (static_cast<std::uint32_t>(error) & 0xFFFFFF));
}
void fail_next_read(int error) { g_injected_read.store(error); }
}  // namespace fs_testing

}  // namespace talvora_offline_lib::util
