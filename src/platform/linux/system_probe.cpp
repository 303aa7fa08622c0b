// System probe on Linux: /proc/meminfo for memory, statvfs for disk space.
#include "platform/system_probe.hpp"

#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

namespace talvora_offline_lib::platform {
namespace {

// A "Name:   12345 kB" line of /proc/meminfo, in bytes; 0 when absent.
std::uint64_t meminfo_bytes(const std::string& name) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == name + ":") return kib * 1024;
  }
  return 0;
}

class LinuxSystemProbe final : public SystemProbe {
 public:
  std::uint64_t total_memory_bytes() const override { return meminfo_bytes("MemTotal"); }
  std::uint64_t free_memory_bytes() const override { return meminfo_bytes("MemAvailable"); }

  std::uint64_t free_disk_bytes(const std::filesystem::path& path) const override {
    std::filesystem::path p = path.empty() ? std::filesystem::current_path() : std::filesystem::absolute(path);
    std::error_code ec;
    while (!std::filesystem::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    if (!std::filesystem::exists(p, ec)) p = "/";
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) != 0) return 0;
    std::uint64_t blocks = st.f_bavail;
    std::uint64_t size = st.f_frsize;
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) return std::numeric_limits<std::uint64_t>::max();
    return blocks * size;
  }

  // Screen video recording is not part of this version: meetings are recorded as audio, whatever
  // the display. The reason says which of the two the user is missing.
  bool video_capture_supported() const override { return false; }
  std::string video_capture_reason() const override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
      return "No X11 display detected — video recording needs one. Meeting recordings will save as audio.";
    return "Screen video recording is not available in this version. Meeting recordings will save as audio.";
  }
};

}  // namespace

std::shared_ptr<SystemProbe> make_system_probe() { return std::make_shared<LinuxSystemProbe>(); }

}  // namespace talvora_offline_lib::platform
