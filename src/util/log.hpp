#pragma once
// The process-wide structured logger. A log event is a level, a target (the emitting module's path,
// e.g. "talvora_offline_lib::db"), a fixed message and named fields. Callers only format the line
// and hand it to a bounded queue; one background thread writes the file.
//
//   TLOG_INFO(kLogTarget, "sqlite ready", {"path", db_path});
//
// Never log transcript text, prompts, model replies, API keys or personal data at info or above.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace talvora_offline_lib::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// One key=value pair of an event. Text values are written quoted, numbers and booleans bare.
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : ""), quoted(true) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, const std::filesystem::path& v) : key(k), value(v.string()), quoted(true) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);

  std::string_view key;
  std::string value;
  bool quoted = false;
};

// True when an event of this level and target passes the active filter. Cheap; lets callers skip
// building expensive fields.
bool enabled(Level level, std::string_view target);

// Formats the event and hands it to the outputs (standard output and the log file when logging is
// installed; standard error before that). Never blocks on disk.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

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
