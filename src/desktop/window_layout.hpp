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
