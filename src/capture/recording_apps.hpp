#pragma once
// The conferencing applications a recording was started for, kept beside its media file as
// recording.apps.json ({"apps": ["Zoom"]}), so a recording taken in after the application died
// (the orphan sweep) is still named after them.
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::capture {

// The media path with its extension replaced by "apps.json".
std::filesystem::path recording_apps_path(const std::filesystem::path& media);

// Writes the labels atomically (mode 0600). Errors: "write recording apps {path}: {cause}".
Status write_recording_apps(const std::filesystem::path& media, const std::vector<std::string>& apps);

// The labels written for the media file; none when the file is missing or unreadable.
std::vector<std::string> read_recording_apps(const std::filesystem::path& media);

}  // namespace talvora_offline_lib::capture
