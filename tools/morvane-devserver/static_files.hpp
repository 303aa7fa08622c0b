#pragma once
// The built front end served from a folder, the way the desktop host serves its embedded copy:
// a known file is served as it is, and any other path gets the page itself so the front end's own
// routing can take it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvora_offline_lib::devserver {

struct StaticFile {
  std::filesystem::path path;  // a regular file inside the served folder
  std::string key;             // what was served, with one leading "/" ("/index.html")
};

// Maps a request path (already percent-decoded, query removed) to a file below `root`. One trailing
// "/" is dropped and an empty path means "index.html"; then "<path>", "<path>.html",
// "<path>/index.html" and "index.html" are tried in that order. A candidate counts only when it is a
// regular file whose real location (links resolved) lies inside `root`; paths with ".." pieces,
// back-slashes or NUL bytes never name a file. None when even "index.html" is missing.
std::optional<StaticFile> resolve_static_file(const std::filesystem::path& root, std::string_view request_path);

// The content type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name);

}  // namespace talvora_offline_lib::devserver
