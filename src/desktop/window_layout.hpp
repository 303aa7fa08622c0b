#pragma once
// The application's three windows: labels, pages, titles, sizes, and where the two small ones go.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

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
  // The rounding of the card that fills a small window, as its page draws it (logical pixels).
  int corner_radius;
};

inline constexpr WindowSpec kMainWindow{"main", "/index.html", "Talvora Morvane", 1550, 970, 960, 600, false, 0};
inline constexpr WindowSpec kMeetingPopup{kMeetingPopupLabel, "/index.html?view=meeting-popup", "Talvora Morvane",
                                          380, 80, 0, 0, true, 16};
inline constexpr WindowSpec kDictationWidget{kDictationWidgetLabel, "/index.html?view=dictation-widget",
                                             "Talvora Dictation", 240, 64, 0, 0, true, 32};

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

// The pixels of a `width` × `height` rectangle with corners rounded by `radius` (at most half the
// shorter side), as bands of whole rows: a pixel is inside when its centre is. Without a compositor
// a window cannot be see-through, so a small window is cut to this shape instead, and the desktop
// shows beside the card's rounded corners rather than the window's black.
inline std::vector<Rect> rounded_rect_bands(int width, int height, int radius) {
  std::vector<Rect> bands;
  if (width <= 0 || height <= 0) return bands;
  const int r = std::clamp(radius, 0, std::min(width, height) / 2);
  // How far row `y` of a corner's `r` rows starts in from the side.
  const auto inset = [r](int y) {
    const double dy = r - (y + 0.5);
    return static_cast<int>(std::ceil(r - std::sqrt(static_cast<double>(r) * r - dy * dy) - 0.5));
  };
  const auto add = [&](int y, int in) {
    if (!bands.empty() && bands.back().x == in && bands.back().y + bands.back().height == y) {
      ++bands.back().height;
    } else {
      bands.push_back({in, y, width - 2 * in, 1});
    }
  };
  for (int y = 0; y < height; ++y) add(y, y < r ? inset(y) : y >= height - r ? inset(height - 1 - y) : 0);
  return bands;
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
