#pragma once
// A description of the system the program runs on, for diagnostics.
#include <cstdint>
#include <string>
#include <string_view>

namespace talvora_offline_lib::platform {

struct OsInfo {
  std::string name;            // the kernel's name ("Linux"); "Linux" when it cannot be read
  std::string version;         // the distribution ("Debian GNU/Linux 12 (bookworm)"); empty when unknown
  std::string kernel_release;  // "6.1.0-18-amd64"; empty when unknown
  unsigned cpu_count = 0;      // logical CPUs online
  std::uint64_t total_memory_bytes = 0;
};

OsInfo read_os_info();

// The architecture this program was built for, as toolchains name it ("x86_64", "aarch64").
std::string_view build_architecture();

// The distribution from os-release text: PRETTY_NAME, else VERSION_ID, unquoted; empty when
// neither is there.
std::string os_release_version(std::string_view os_release_text);

}  // namespace talvora_offline_lib::platform
