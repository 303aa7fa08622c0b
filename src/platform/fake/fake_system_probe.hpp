/*
 * Answers each query from a public field that a test assigns directly, without locking. The fields
 * are not checked against each other, so free memory may exceed the total.
 */
#pragma once
// A system probe whose answers the test sets.

#include <optional>

#include "platform/system_probe.hpp"

namespace talvora_offline_lib::platform {

class FakeSystemProbe final : public SystemProbe {
 public:
  std::uint64_t total_memory = 8ull << 30;
  std::uint64_t free_memory = 4ull << 30;
  std::uint64_t free_disk = 100ull << 30;  // for every path
  bool video_supported = true;
  bool screen_permitted = true;
  std::optional<ScreenArea> screen;  // none: "no X11 display"

  std::uint64_t total_memory_bytes() const override { return total_memory; }
  std::uint64_t free_memory_bytes() const override { return free_memory; }
  std::uint64_t free_disk_bytes(const std::filesystem::path&) const override { return free_disk; }
  bool video_capture_supported() const override { return video_supported; }
  bool screen_capture_permitted() const override { return screen_permitted; }
  // Fails until a test sets screen; screen_permitted has no influence here, so a denied permission
  // must be set separately.
  Result<ScreenArea> primary_screen_area() const override {
    if (!screen) return err("no X11 display");
    return *screen;
  }
};

}  // namespace talvora_offline_lib::platform
