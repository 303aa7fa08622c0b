#pragma once
// Whether a media file is audio or video, decided from its name alone.
#include <string>
#include <string_view>

namespace talvora_offline_lib::media {

// "video" when the lower-cased path ends in .mp4, .mov, .webm, .mkv, .m4v or .avi, else "audio".
// Looks only at the text.
std::string media_kind_for_path(std::string_view path);

}  // namespace talvora_offline_lib::media
