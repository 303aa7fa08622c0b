#pragma once
// The process-wide structured logger. A log event is a level, a target (the emitting module's path,
// e.g. "talvora_offline_lib::db"), a fixed message and named fields. Callers only format the line
// and hand it to a bounded queue; one background thread writes the file.
//
//   TLOG_INFO(kLogTarget, "sqlite ready", {"path", db_path});
//
// Never log transcript text, prompts, model replies, API keys or personal data at info or above.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace talvora_offline_lib::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// A line repeats at most this much of one field's value, and of its message; a longer text (an id
// or path someone sent us, say) is cut there and marked with "…".
inline constexpr std::size_t kMaxFieldBytes = 512;
inline constexpr std::size_t kMaxMessageBytes = 1024;

// One key=value pair of an event. Text values are written quoted, numbers and booleans bare. A text
// value is copied only as far as a line can show it.
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v.substr(0, kMaxFieldBytes + 1)), quoted(true) {}
  Field(std::string_view k, const char* v) : Field(k, std::string_view(v ? v : "")) {}
  Field(std::string_view k, const std::string& v) : Field(k, std::string_view(v)) {}
  Field(std::string_view k, const std::filesystem::path& v) : Field(k, std::string_view(v.native())) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);

  std::string_view key;
  std::string value;
  bool quoted = false;
};

// A field borrowed for the moment of one call: the form the allocation-free paths take.
struct FieldView {
  std::string_view key;
  std::string_view value;
  bool quoted = false;
};

// Daily files are named kFilePrefix, a dot and the UTC date: talvora.log.2026-12-15.
inline constexpr std::string_view kFilePrefix = "talvora.log";
// Lines waiting for the writer thread; beyond this new lines are dropped, never waited for.
inline constexpr std::size_t kQueueCapacity = 128'000;

struct LogOptions {
  std::filesystem::path dir;                // where the daily files go; created when missing
  util::Clock clock;                        // empty: the system clock
  std::optional<std::string> directives;    // filter text as the environment gives it; none: defaults
  int stdout_fd = 1;                        // the console copy; -1 for none
  bool color = true;                        // ANSI colour for the level on the console copy
  std::size_t queue_capacity = kQueueCapacity;
  bool capture_panics = true;               // install the panic capture hook with the logger
};

// What production uses: util::log_dir(), the system clock, TALVORA_LOG, standard output, and colour
// unless NO_COLOR is set to a non-empty value.
LogOptions default_log_options();

// Installs the process-wide logger with default_log_options(), once per process; later calls do
// nothing. Until then events go to standard error. Also installs the panic capture hook.
void init_logging();
// The same with explicit options (tests point it at a temporary folder or a fake clock).
void init_logging(LogOptions options);

// Waits until every line emitted before the call has been handed to the log file (or dropped).
// Returns at once when logging is not installed.
void flush();
// Like flush, giving up after `timeout`; true when everything was written.
bool flush_for(std::chrono::milliseconds timeout);

// True when an event of this level and target passes the active filter. Cheap; lets callers skip
// building expensive fields.
bool enabled(Level level, std::string_view target);

// Formats the event when it passes the filter and hands it to the outputs (standard output and the
// log file when logging is installed; standard error before that). Never blocks on disk and never
// throws, so C library log callbacks may call it from any thread.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;

// Writes the event straight to the log file and standard output, past the queue and without
// allocating: for a process that is about to die, whose writer thread may never run again. Does not
// consult the filter. Not reentrant (one static line buffer): callers serialise.
void emit_now(Level level, std::string_view target, std::string_view message,
              std::span<const FieldView> fields) noexcept;

}  // namespace talvora_offline_lib::log

#define TLOG_AT_(level, target, message, ...)                                                   \
  do {                                                                                          \
    if (::talvora_offline_lib::log::enabled(level, target))                                     \
      ::talvora_offline_lib::log::emit(level, target, message, {__VA_ARGS__});                  \
  } while (0)
#define TLOG_ERROR(target, message, ...) TLOG_AT_(::talvora_offline_lib::log::Level::error, target, message __VA_OPT__(,) __VA_ARGS__)
#define TLOG_WARN(target, message, ...) TLOG_AT_(::talvora_offline_lib::log::Level::warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define TLOG_INFO(target, message, ...) TLOG_AT_(::talvora_offline_lib::log::Level::info, target, message __VA_OPT__(,) __VA_ARGS__)
#define TLOG_DEBUG(target, message, ...) TLOG_AT_(::talvora_offline_lib::log::Level::debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define TLOG_TRACE(target, message, ...) TLOG_AT_(::talvora_offline_lib::log::Level::trace, target, message __VA_OPT__(,) __VA_ARGS__)
