/*
 * Splits a path on slashes and picks its last real component, from which the shown name falls back
 * to the whole path text; no file is touched.
 */
#include "jobs/display_names.hpp"

#include <vector>

#include "util/text.hpp"

namespace talvora_offline_lib::jobs {

std::optional<std::string> file_name_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Empty and "." parts are dropped, so "a/./b//" leaves "a" and "b" and gives "b".
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Only a final ".." counts against the path: "../x.wav" still gives "x.wav".
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

std::string file_name_or_path(std::string_view path) { return file_name_of(path).value_or(std::string(path)); }

std::string display_name_for(const std::optional<std::string>& name, std::string_view path) {
  if (name && !util::text::trim(*name).empty()) return *name;
  return file_name_or_path(path);
}

}  // namespace talvora_offline_lib::jobs
