/*
 * Gathers facts about the running system into one struct and names the architecture the binary was
 * built for. The version comes from os-release text, which is split into lines, matched by key and
 * unquoted. A failed uname, file read or processor count leaves a fallback value, not an error.
 */
#include "platform/os_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <optional>

#include "platform/system_probe.hpp"
#include "util/fs.hpp"

namespace talvora_offline_lib::platform {
namespace {

// One value of an os-release file: shell-style, optionally in single or double quotes, with
// backslash escapes inside double quotes.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Drops the backslash and keeps what follows: "a\$b" gives a$b. A backslash at the very end
    // stays.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Requiring '=' right after the key keeps VERSION from matching a VERSION_ID line. The first
    // match wins.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return unquote(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string os_release_version(std::string_view text) {
  // An empty PRETTY_NAME counts as missing and falls through to VERSION_ID.
  if (auto pretty = os_release_value(text, "PRETTY_NAME"); pretty && !pretty->empty()) return *pretty;
  if (auto id = os_release_value(text, "VERSION_ID")) return *id;
  return {};
}

OsInfo read_os_info() {
  OsInfo info;
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    info.name = uts.sysname;
    info.kernel_release = uts.release;
  }
  if (info.name.empty()) info.name = "Linux";

  std::error_code ec;
  auto text = util::read_file("/etc/os-release", ec);
  // Tried only when the first file cannot be read, not when it lacks the keys.
  if (!text) text = util::read_file("/usr/lib/os-release", ec);
  if (text) info.version = os_release_version(*text);

  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; 0 then stands for an unknown count.
  info.cpu_count = cpus > 0 ? static_cast<unsigned>(cpus) : 0;
  info.total_memory_bytes = make_system_probe()->total_memory_bytes();
  return info;
}

// Fixed at compile time: a 32-bit x86 build reports x86 even on a 64-bit kernel.
std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace talvora_offline_lib::platform
