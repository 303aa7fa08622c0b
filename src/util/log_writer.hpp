#pragma once
// One logger: the filter, the console copy written by the calling thread, and the daily file written
// by one background thread from a bounded queue. The process-wide instance lives behind log.hpp;
// tests and benchmarks make their own over a temporary folder.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "util/log_filter.hpp"

namespace talvora_offline_lib::log {

class Logger {
 public:
  // Creates the log folder (reporting a failure on standard error and then logging to the console
  // only) and starts the writer thread, which opens today's file at once.
  explicit Logger(LogOptions options);
  ~Logger();  // writes what is queued, then stops the writer
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }

  // Formats the line, writes the console copy and queues the file copy; drops the file copy when
  // the queue is full. Never waits on the file.
  void emit(Level level, std::string_view target, std::string_view message,
            std::span<const FieldView> fields) noexcept;

  // Writes a finished line to the file and the console now, without the queue, locks or the heap.
  void write_through(std::string_view line, Level level) noexcept;

  void flush();
  bool flush_for(std::chrono::milliseconds timeout);

  // File lines dropped because the queue was full.
  std::uint64_t dropped() const noexcept;
  const std::filesystem::path& dir() const noexcept { return dir_; }
  util::SystemTime now() const { return util::now(clock_); }

 private:
  struct Entry {
    std::int64_t day;  // UTC day number of the event: picks the file
    std::string line;
  };

  void write_console(std::string_view line, Level level) noexcept;
  void writer_loop(std::int64_t first_day);
  void write_batch(const std::vector<Entry>& batch);
  bool open_day(std::int64_t day);

  std::filesystem::path dir_;
  util::Clock clock_;
  Filter filter_;
  int stdout_fd_;
  bool color_;
  std::size_t capacity_;
  bool file_enabled_ = false;

  std::mutex console_mutex_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // writer: lines arrived or stop
  std::condition_variable written_;  // flush: a batch was written
  std::vector<Entry> queue_;
  bool writer_idle_ = false;
  bool stop_ = false;
  std::uint64_t accepted_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t dropped_ = 0;

  // Owned by the writer thread, except that write_through reads file_fd_. The descriptor number
  // never changes once set: a new day's file is moved onto it with dup3, so a concurrent
  // write_through always lands in a whole file.
  std::atomic<int> file_fd_{-1};
  std::int64_t open_day_ = 0;
  std::thread writer_;
};

}  // namespace talvora_offline_lib::log
