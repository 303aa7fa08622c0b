#include "util/log.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "util/log_filter.hpp"
#include "util/log_format.hpp"
#include "util/log_writer.hpp"
#include "util/panic.hpp"
#include "util/paths.hpp"

namespace talvora_offline_lib::log {
namespace {

// The process-wide logger. Set once and never freed: the writer thread runs until the process ends,
// and a late event from any thread must still find it.
std::atomic<Logger*> g_logger{nullptr};

Logger* installed() noexcept { return g_logger.load(std::memory_order_acquire); }

// Up to this many fields go through a stack array; more are rare enough to allocate.
constexpr std::size_t kInlineFields = 16;

}  // namespace

Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

std::string_view padded_level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?????";
}

std::string_view level_color(Level level) noexcept {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "\x1b[0m";
}

LogOptions default_log_options() {
  LogOptions o;
  o.dir = util::log_dir();
  if (const char* d = std::getenv(kFilterEnvVar)) o.directives = std::string(d);
  const char* no_color = std::getenv("NO_COLOR");
  o.color = !(no_color && *no_color);
  return o;
}

void init_logging() {
  if (installed()) return;
  init_logging(default_log_options());
}

void init_logging(LogOptions options) {
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (installed()) return;
  const bool capture_panics = options.capture_panics;
  g_logger.store(new Logger(std::move(options)), std::memory_order_release);
  if (capture_panics) util::install_panic_capture_hook();
}

void flush() {
  if (Logger* l = installed()) l->flush();
}

bool flush_for(std::chrono::milliseconds timeout) {
  if (Logger* l = installed()) return l->flush_for(timeout);
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (Logger* l = installed()) return l->enabled(level, target);
  // Never destroyed: a thread the process left behind at exit may still ask while the exit handlers
  // run.
  static const Filter& kBeforeInstall = *new Filter(Filter::defaults());
  return kBeforeInstall.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  try {
    std::array<FieldView, kInlineFields> inline_views;
    std::vector<FieldView> heap_views;
    std::span<const FieldView> views;
    if (fields.size() <= kInlineFields) {
      std::size_t i = 0;
      for (const Field& f : fields) inline_views[i++] = {f.key, f.value, f.quoted};
      views = std::span<const FieldView>(inline_views.data(), fields.size());
    } else {
      for (const Field& f : fields) heap_views.push_back({f.key, f.value, f.quoted});
      views = heap_views;
    }

    if (Logger* l = installed()) {
      l->emit(level, target, message, views);
      return;
    }
    if (!enabled(level, target)) return;
    fmt::memory_buffer buf;
    append_line(buf, util::system_now(), level, target, message, views);
    std::fwrite(buf.data(), 1, buf.size(), stderr);
  } catch (...) {
    // A log line is never worth an exception in the caller (which may be a C callback).
  }
}

void emit_now(Level level, std::string_view target, std::string_view message,
              std::span<const FieldView> fields) noexcept {
  // Static, not on the stack: this runs on the small alternate signal stack. Callers serialise.
  static char storage[32 * 1024];
  FixedLine line(storage, sizeof storage);
  append_head(line, util::system_now(), level, target, message);
  for (const auto& f : fields) append_field(line, f);
  line.finish_line();
  if (Logger* l = installed()) {
    l->write_through(line.view(), level);
    return;
  }
  const std::string_view text = line.view();
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace talvora_offline_lib::log
