/*
 * Maps a request path to a file in the served folder and picks its content type. Each candidate
 * name is checked first as text, then again by its real location once links are resolved, and the
 * first to pass both wins. Nothing is cached, so a rebuilt front end shows up on the next request.
 */
#include "static_files.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "util/log.hpp"

namespace talvora_offline_lib::devserver {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::devserver";
namespace fs = std::filesystem;

// Only plain relative names reach the file system: nothing that climbs out of the folder.
bool is_safe_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // "<=" lets a trailing slash yield a last, empty piece: "a/" is refused, as is "a//b".
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view piece = rel.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    start = end + 1;
  }
  return true;
}

// Compares whole path components, so /srv/ui-old isn't inside /srv/ui as a string prefix test
// would say. Both paths must already be canonical.
bool inside(const fs::path& real_root, const fs::path& real) {
  auto [root_end, _] = std::ranges::mismatch(real_root, real);
  return root_end == real_root.end();
}

std::optional<fs::path> existing_file(const fs::path& real_root, std::string_view rel) {
  if (!is_safe_relative(rel)) return std::nullopt;
  std::error_code ec;
  // Fails for a missing file too, so absent names and links leading outside both end as no match.
  const fs::path real = fs::canonical(real_root / fs::path(std::string(rel)), ec);
  if (ec || !inside(real_root, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace

std::optional<StaticFile> resolve_static_file(const fs::path& root, std::string_view request_path) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;

  std::string_view path = request_path;
  if (path.ends_with('/')) path.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string rel = path.empty() ? std::string("index.html") : std::string(path);

  // For "/docs/" these are "docs", "docs.html", "docs/index.html" and the page itself. A refused
  // name such as "../x" also ends at the page.
  const std::array<std::string, 4> candidates = {rel, rel + ".html", rel + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    // The key holds the matched candidate, so "/docs" served from docs.html still gets an HTML
    // content type.
    if (auto file = existing_file(real_root, candidate)) return StaticFile{std::move(*file), "/" + candidate};
    TLOG_DEBUG(kLogTarget, "asset not found", {"key", "/" + candidate});
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // The dot is part of each suffix, so "a.mjs" can't match ".js" and the order is free. Case
  // counts: "A.PNG" falls through to the default.
  for (const auto& [ext, type] : kTypes)
    if (file_name.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace talvora_offline_lib::devserver
