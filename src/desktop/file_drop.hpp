#pragma once
// Files dropped on a window: which entries of a drag's uri-list the page hears about, and the
// events that carry a drag over the page. The GTK wiring lives in web.cpp; this part has no GUI in
// it so each rule can be checked on its own.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::desktop {

// The page events of a drag of files over a window. enter and drop carry {paths, position};
// over carries {position}; leave carries nothing. Positions are in device pixels from the view's
// top-left corner.
inline constexpr std::string_view kDragEnterEvent = "talvora://drag-enter";
inline constexpr std::string_view kDragOverEvent = "talvora://drag-over";
inline constexpr std::string_view kDragDropEvent = "talvora://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "talvora://drag-leave";

// The local files named by a text/uri-list (lines separated by CRLF or LF, '#' lines are comments).
// Only file: URIs on this machine (no host, or "localhost") count, percent-escapes decoded; each
// must name an existing regular file (links are followed). Everything else is left out, and a path
// named twice is kept once, at its first place.
std::vector<std::string> dropped_file_paths(std::string_view uri_list);

// The payload of an event above: `paths` when given, and the position scaled by `scale`.
nlohmann::ordered_json drag_payload(const std::vector<std::string>* paths, double x, double y, int scale);

}  // namespace talvora_offline_lib::desktop
