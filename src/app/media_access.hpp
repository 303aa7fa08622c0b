#pragma once
// Which local media files the page may play. The back end grants one file per job when it hands
// the job's playback path to the page; the desktop host serves granted files only. A run without a
// desktop host (headless, the development server, tests) may leave AppState::media_access empty.
#include <filesystem>
#include <string_view>

namespace talvora_offline_lib::app {

class MediaAccess {
 public:
  virtual ~MediaAccess() = default;
  // Lets the page play `path` for the job, replacing whatever the job was granted before.
  virtual void grant(std::string_view job_id, const std::filesystem::path& path) = 0;
  // Takes the job's grant away (the job was deleted).
  virtual void revoke(std::string_view job_id) = 0;
};

}  // namespace talvora_offline_lib::app
