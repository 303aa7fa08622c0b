#pragma once
// Grabbing the screen for a screen recording: one frame at a time of a fixed area of the display,
// as 4 bytes a pixel (blue, green, red, unused), rows tightly packed, top row first. Linux: X11
// shared-memory images of the root window.
//
//   auto grabber = TRY(open_screen_grabber(area, 1366, 768));
//   std::vector<char> frame;
//   if (grabber->grab(frame)) send(frame);
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/system_probe.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::platform {

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Fills `frame` with width × height × 4 bytes; false when the display refused the grab.
  virtual bool grab(std::vector<char>& frame) = 0;
};

// The area `width` × `height` at the origin of `area` on its display. Errors: "cannot open X11 display
// {}", "no shared-memory extension (XShm)", "unsupported pixel layout ({} bits per pixel)", "shared
// memory: {cause}".
Result<std::unique_ptr<ScreenGrabber>> open_screen_grabber(const ScreenArea& area, std::uint32_t width,
                                                           std::uint32_t height);

}  // namespace talvora_offline_lib::platform
