#pragma once
// The few window operations the shell needs from the desktop host (bringing the main window
// forward for opened files, links and reopen; sizing the meeting popup to its content). The host implements them over its toolkit; tests
// use FakeWindows (app/fake_windows.hpp).
#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMeetingPopupLabel = "meeting-popup";

class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual Result<bool> is_visible() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  // Gives the window the keyboard focus (and raises it).
  virtual Status set_focus() = 0;
  // Sets the inner size in logical units (points); takes effect on the desktop's event loop.
  virtual Status set_inner_size(double width, double height) = 0;
};

class WindowRegistry {
 public:
  virtual ~WindowRegistry() = default;
  // The window with this label, or null when there is none (not built yet, or destroyed).
  virtual std::shared_ptr<AppWindow> window(std::string_view label) = 0;
};

}  // namespace talvora_offline_lib::app
