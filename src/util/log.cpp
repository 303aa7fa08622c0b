// Placeholder sink until the logger lands: everything at info and above goes to standard error.
#include "util/log.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace talvora_offline_lib::log {

Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

bool enabled(Level level, std::string_view) { return level <= Level::info; }

void emit(Level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string line = fmt::format("{}: {}", target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace talvora_offline_lib::log
