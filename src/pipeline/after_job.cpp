#include "pipeline/after_job.hpp"

#include <utility>

#include "editing/playback.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

// Only the playback copy exists in this build: no language model is loaded, no indexer runs and
// no after-meeting commands exist yet.
class AfterJobHooks final : public AfterJob {
 public:
  explicit AfterJobHooks(editing::PlaybackContext playback) : playback_(std::move(playback)) {}

  void release_llm_for_transcription() override {}
  void spawn_post_transcription_embedding(const std::string&) override {}
  void spawn_mp3_playback_copy(const std::string& job_id, const std::string& media_path) override {
    editing::spawn_mp3_playback_copy(playback_, job_id, media_path);
  }
  void spawn_follow_up_hook(const std::string&) override {}

 private:
  editing::PlaybackContext playback_;
};

}  // namespace

std::shared_ptr<AfterJob> make_after_job_hooks(std::filesystem::path data_dir, util::runtime::CancellationToken stop) {
  return std::make_shared<AfterJobHooks>(editing::PlaybackContext{.data_dir = std::move(data_dir), .stop = std::move(stop)});
}

}  // namespace talvora_offline_lib::pipeline
