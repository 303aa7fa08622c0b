#pragma once
// The application's three windows: labels, pages, titles, sizes, and where the two small ones go.
#include <string_view>

namespace talvora_offline_lib::desktop {

inline constexpr std::string_view kMeetingPopupLabel = "meeting-popup";
inline constexpr std::string_view kDictationWidgetLabel = "dictation-widget";

struct WindowSpec {
  std::string_view label;
  std::string_view page;  // below the app scheme's origin
  std::string_view title;
  int width;  // inner size, logical pixels
  int height;
  int min_width;  // 0: none
  int min_height;
  bool small;  // undecorated, transparent, kept above, not resizable, hidden at start
};

inline constexpr WindowSpec kMainWindow{"main", "/index.html", "Talvora Morvane", 1550, 970, 960, 600, false};
inline constexpr WindowSpec kMeetingPopup{kMeetingPopupLabel, "/index.html?view=meeting-popup", "Talvora Morvane",
                                          380, 80, 0, 0, true};
inline constexpr WindowSpec kDictationWidget{kDictationWidgetLabel, "/index.html?view=dictation-widget",
                                             "Talvora Dictation", 240, 64, 0, 0, true};

struct Point {
  int x;
  int y;
  bool operator==(const Point&) const = default;
};

struct Rect {
  int x;
  int y;
  int width;
  int height;
  bool operator==(const Rect&) const = default;
};

// Where a resizable window opens on a screen whose work area (the screen less panels and docks,
// logical pixels) is `work`: its own size where that fits, else as much of the work area as it
// needs, centred in it. A work area without size (unknown) leaves the size as it is at the origin.
constexpr Rect fit_in_work_area(const WindowSpec& spec, const Rect& work) {
  if (work.width <= 0 || work.height <= 0) return {work.x, work.y, spec.width, spec.height};
  const int width = spec.width < work.width ? spec.width : work.width;
  const int height = spec.height < work.height ? spec.height : work.height;
  return {work.x + (work.width - width) / 2, work.y + (work.height - height) / 2, width, height};
}

// Positions in physical pixels on a monitor `width` physical pixels wide with `scale` physical
// pixels per logical pixel; products are truncated before use and the monitor's origin is not added.
// Meeting popup: its right edge 16 logical pixels from the screen's right edge, 44 from the top.
constexpr Point meeting_popup_position(int width, double scale) {
  return {width - static_cast<int>(16 * scale) - static_cast<int>(380 * scale), static_cast<int>(44 * scale)};
}
// Dictation widget: centred horizontally, 80 logical pixels from the top.
constexpr Point dictation_widget_position(int width, double scale) {
  return {width / 2 - static_cast<int>(240 * scale) / 2, static_cast<int>(80 * scale)};
}

}  // namespace talvora_offline_lib::desktop
