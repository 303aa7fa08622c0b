#pragma once
// What the machine offers: memory, disk space and screen-video capture (whether it can be recorded,
// and the area of the first display). Used to choose defaults on a first start, by the schedulers and
// by screen recording; a fake stands in for tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace talvora_offline_lib::platform {

// The area of the root window a screen recording grabs, on the X display named `display`.
struct ScreenArea {
  std::string display;
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  virtual std::uint64_t total_memory_bytes() const = 0;
  // Memory available to new work without swapping.
  virtual std::uint64_t free_memory_bytes() const = 0;
  // Free bytes for an unprivileged user on the volume holding `path` (its nearest existing
  // ancestor, else the root folder); 0 when the volume cannot be queried.
  virtual std::uint64_t free_disk_bytes(const std::filesystem::path& path) const = 0;
  // Whether meeting recordings can include screen video on this system. The answers about screen
  // video come from the last check, which is renewed in the background: they never wait for the
  // display (false until a first check has answered).
  virtual bool video_capture_supported() const = 0;
  // Whether this process may read the screen's picture (an X11 display it can open), whatever the
  // encoder installed.
  virtual bool screen_capture_permitted() const { return video_capture_supported(); }
  // The sentence shown beside that answer: what is there, or what is missing.
  virtual std::string video_capture_reason() const {
    return video_capture_supported() ? "Screen video can be recorded." : "Screen video cannot be recorded on this system. Meeting recordings will save as audio.";
  }
  // Waits until screen video has been checked once, for at most `limit` (the start-up step, so that
  // the first answers are the display's and not "not checked yet").
  virtual void await_video_check(std::chrono::milliseconds /*limit*/) const {}
  // Whether a network other than loopback is there: an interface that is up, running and has an
  // address. False means no other host can be reached from here at all.
  virtual bool network_connected() const { return true; }
  // The first display: its area in pixels, asked afresh (waits for the display up to a few seconds).
  // Errors: what is missing ("no X11 display", "the X display did not answer within 3 s", …).
  virtual Result<ScreenArea> primary_screen_area() const { return err("no X11 display"); }
};

// The probe of the system the program runs on.
std::shared_ptr<SystemProbe> make_system_probe();

}  // namespace talvora_offline_lib::platform
