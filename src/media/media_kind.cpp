#include "media/media_kind.hpp"

#include "util/unicode.hpp"

namespace talvora_offline_lib::media {

std::string media_kind_for_path(std::string_view path) {
  const std::string lower = util::to_lower(path);
  if (lower.size() < 4) return "audio";
  std::string_view p = lower;
  for (std::string_view ext : {".mp4", ".mov", ".webm", ".mkv", ".m4v", ".avi"})
    if (p.ends_with(ext)) return "video";
  return "audio";
}

}  // namespace talvora_offline_lib::media
