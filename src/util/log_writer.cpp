#include "util/log_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "util/log_format.hpp"
#include "util/panic.hpp"

namespace talvora_offline_lib::log {
namespace {

// Writes all of `iov`, resuming after partial writes and signals. Gives up on any other error: a
// console or file that cannot take the line must never hold the caller.
void write_all(int fd, iovec* iov, int count) noexcept {
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

void write_all(int fd, std::string_view s) noexcept {
  iovec iov{const_cast<char*>(s.data()), s.size()};
  write_all(fd, &iov, 1);
}

iovec piece(std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

// The console copy: with colour the level column is wrapped in an ANSI colour code, in one writev so
// the line stays whole next to other writers.
void write_line(int fd, std::string_view line, Level level, bool color) noexcept {
  if (!color || line.size() < kLevelColumn + kLevelWidth) {
    write_all(fd, line);
    return;
  }
  iovec iov[5] = {piece(line.substr(0, kLevelColumn)), piece(level_color(level)),
                  piece(line.substr(kLevelColumn, kLevelWidth)), piece(kColorReset),
                  piece(line.substr(kLevelColumn + kLevelWidth))};
  write_all(fd, iov, 5);
}

// mkdir -p with mode 0700, keeping the error of the step that failed (a parent that is a file
// reports "Not a directory").
std::error_code make_dirs(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int error = errno;
  if (error == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::error_code(ENOTDIR, std::system_category());
  }
  if (error == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto ec = make_dirs(dir.parent_path())) return ec;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    error = errno;
    if (error == EEXIST) return make_dirs(dir);
  }
  return std::error_code(error, std::system_category());
}

std::filesystem::path file_for_day(const std::filesystem::path& dir, std::int64_t day) {
  return dir / fmt::format("{}.{}", kFilePrefix, util::utc_date_from_day_number(day));
}

}  // namespace

Logger::Logger(LogOptions options)
    : dir_(std::move(options.dir)),
      clock_(std::move(options.clock)),
      stdout_fd_(options.stdout_fd),
      color_(options.color),
      capacity_(options.queue_capacity) {
  auto choice = filter_from_env_value(options.directives ? options.directives->c_str() : nullptr);
  filter_ = std::move(choice.filter);
  if (!choice.warning.empty()) std::fprintf(stderr, "%s\n", choice.warning.c_str());

  if (const std::error_code ec = make_dirs(dir_)) {
    std::fprintf(stderr, "talvora: cannot create log dir %s: %s\n", dir_.c_str(), ec.message().c_str());
    return;
  }
  file_enabled_ = true;
  queue_.reserve(std::min<std::size_t>(capacity_, 1024));
  writer_ = std::thread([this, day = util::utc_day_number(now())] { writer_loop(day); });
}

Logger::~Logger() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  const int fd = file_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Logger::emit(Level level, std::string_view target, std::string_view message,
                  std::span<const FieldView> fields) noexcept {
  // The macros check first; C library callbacks call emit directly and are filtered here.
  if (!filter_.enabled(level, target)) return;
  try {
    const util::SystemTime t = now();
    fmt::memory_buffer buf;
    append_line(buf, t, level, target, message, fields);
    const std::string_view line(buf.data(), buf.size());
    write_console(line, level);
    if (!file_enabled_) return;

    Entry entry{util::utc_day_number(t), std::string(line)};
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= capacity_) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(entry));
      ++accepted_;
      wake = writer_idle_;
      writer_idle_ = false;
    }
    if (wake) wake_.notify_one();
  } catch (...) {
    // Out of memory while logging: the event is lost, the caller goes on.
  }
}

void Logger::write_console(std::string_view line, Level level) noexcept {
  if (stdout_fd_ < 0) return;
  std::lock_guard lock(console_mutex_);
  write_line(stdout_fd_, line, level, color_);
}

void Logger::write_through(std::string_view line, Level level) noexcept {
  const int fd = file_fd_.load(std::memory_order_acquire);
  if (fd >= 0) {
    write_all(fd, line);
  } else if (file_enabled_) {
    // The writer has not opened the file yet (or hangs opening it): append on our own, without
    // waiting on whatever the path turns out to be.
    char path[4096];
    util::SystemTime t = util::system_now();
    try {
      t = now();
    } catch (...) {
    }
    FixedLine p(path, sizeof path - 1);
    append_text(p, dir_.native());
    p.push_back('/');
    append_text(p, kFilePrefix);
    p.push_back('.');
    char stamp[util::kRfc3339MicrosZLength];
    util::write_rfc3339_micros_z(stamp, t);
    p.append(stamp, stamp + 10);
    if (p.view().size() < sizeof path - 1) {
      path[p.view().size()] = '\0';
      const int own = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
      if (own >= 0) {
        write_all(own, line);
        ::close(own);
      }
    }
  }
  if (stdout_fd_ >= 0) write_line(stdout_fd_, line, level, color_);
}

void Logger::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;
  written_.wait(lock, [&] { return done_ >= target; });
}

bool Logger::flush_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;
  return written_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

std::uint64_t Logger::dropped() const noexcept {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Logger::writer_loop(std::int64_t first_day) {
  util::name_current_thread("talvora-log");
  open_day(first_day);
  std::vector<Entry> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      writer_idle_ = true;
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      writer_idle_ = false;
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.swap(queue_);
    }
    write_batch(batch);
    {
      std::lock_guard lock(mutex_);
      done_ += batch.size();
    }
    written_.notify_all();
    batch.clear();
  }
}

// Lines of one day go out in one write; the file switches at the first line of a new UTC day.
void Logger::write_batch(const std::vector<Entry>& batch) {
  std::string chunk;
  std::int64_t chunk_day = 0;
  auto write_chunk = [&] {
    if (chunk.empty()) return;
    if (chunk_day != open_day_ || file_fd_.load(std::memory_order_relaxed) < 0) open_day(chunk_day);
    const int fd = file_fd_.load(std::memory_order_relaxed);
    if (fd >= 0) write_all(fd, chunk);
    chunk.clear();
  };
  for (const Entry& e : batch) {
    if (e.day != chunk_day) {
      write_chunk();
      chunk_day = e.day;
    }
    chunk += e.line;
  }
  write_chunk();
}

// Opens the day's file for appending. When that fails the previous file (if any) stays in use, and
// the next batch tries again; a folder removed while running is made again.
bool Logger::open_day(std::int64_t day) {
  const auto path = file_for_day(dir_, day);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && !make_dirs(dir_)) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (fd < 0) return false;
  const int current = file_fd_.load(std::memory_order_relaxed);
  if (current < 0) {
    file_fd_.store(fd, std::memory_order_release);
  } else {
    ::dup3(fd, current, O_CLOEXEC);
    ::close(fd);
  }
  open_day_ = day;
  return true;
}

}  // namespace talvora_offline_lib::log
