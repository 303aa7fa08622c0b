/*
 * Turns the uri-list of a drag into local file paths and builds the JSON that describes a drag to
 * the page. Each line is trimmed, resolved to a path by GLib and then checked on disk; a line that
 * fails any step is skipped without affecting the others.
 */
#include "desktop/file_drop.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace talvora_offline_lib::desktop {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The local path of a file: URI, or empty for anything else (another scheme, another machine,
// bad escapes, an escaped NUL or slash trickery that GLib refuses).
std::string local_path_of(std::string_view uri) {
  // GLib needs a NUL-terminated string, which a view into the list does not provide.
  const std::string text(uri);
  gchar* hostname = nullptr;
  gchar* path = g_filename_from_uri(text.c_str(), &hostname, nullptr);
  std::string out;
  const bool local =
      hostname == nullptr || std::string_view(hostname).empty() || std::string_view(hostname) == "localhost";
  if (path != nullptr && local) out = path;
  g_free(path);
  g_free(hostname);
  return out;
}

}  // namespace

std::vector<std::string> dropped_file_paths(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    const auto end = uri_list.find('\n');
    const std::string_view line = trim(uri_list.substr(0, end));
    // Without a final newline, end is npos: the line above took the whole rest, and the empty view
    // ends the loop.
    uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string path = local_path_of(line);
    if (path.empty()) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) continue;
    if (std::ranges::find(paths, path) != paths.end()) continue;
    paths.push_back(std::move(path));
  }
  return paths;
}

nlohmann::ordered_json drag_payload(const std::vector<std::string>* paths, double x, double y, int scale) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  if (paths != nullptr) payload["paths"] = *paths;
  // A scale of zero or less counts as 1. With scale 2, x = 10.3 gives 20.6, sent as 21.
  const double s = scale > 0 ? scale : 1;
  payload["position"] = {{"x", std::lround(x * s)}, {"y", std::lround(y * s)}};
  return payload;
}

}  // namespace talvora_offline_lib::desktop
