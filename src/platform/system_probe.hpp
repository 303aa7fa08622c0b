#pragma once
// What the machine offers: memory, disk space and screen-video capture. Used to choose defaults on
// a first start and by the schedulers; a fake stands in for tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace talvora_offline_lib::platform {

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  virtual std::uint64_t total_memory_bytes() const = 0;
  // Memory available to new work without swapping.
  virtual std::uint64_t free_memory_bytes() const = 0;
  // Free bytes for an unprivileged user on the volume holding `path` (its nearest existing
  // ancestor, else the root folder); 0 when the volume cannot be queried.
  virtual std::uint64_t free_disk_bytes(const std::filesystem::path& path) const = 0;
  // Whether meeting recordings can include screen video on this system.
  virtual bool video_capture_supported() const = 0;
  // The sentence shown beside that answer: what is there, or what is missing.
  virtual std::string video_capture_reason() const {
    return video_capture_supported() ? "Screen video can be recorded." : "Screen video cannot be recorded on this system. Meeting recordings will save as audio.";
  }
};

// The probe of the system the program runs on.
std::shared_ptr<SystemProbe> make_system_probe();

}  // namespace talvora_offline_lib::platform
