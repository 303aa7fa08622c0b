#include "pipeline/after_job.hpp"

#include <utility>

#include "editing/playback.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

// The playback copy and the embedding index exist in this build: no language model is released and
// no after-meeting commands exist yet.
class AfterJobHooks final : public AfterJob {
 public:
  AfterJobHooks(editing::PlaybackContext playback, std::function<void(const std::string&)> post_embedding)
      : playback_(std::move(playback)), post_embedding_(std::move(post_embedding)) {}

  void release_llm_for_transcription() override {}
  void spawn_post_transcription_embedding(const std::string& job_id) override {
    if (post_embedding_) post_embedding_(job_id);
  }
  void spawn_mp3_playback_copy(const std::string& job_id, const std::string& media_path) override {
    editing::spawn_mp3_playback_copy(playback_, job_id, media_path);
  }
  void spawn_follow_up_hook(const std::string&) override {}

 private:
  editing::PlaybackContext playback_;
  std::function<void(const std::string&)> post_embedding_;
};

}  // namespace

std::shared_ptr<AfterJob> make_after_job_hooks(std::filesystem::path data_dir, util::runtime::CancellationToken stop,
                                               std::function<void(const std::string&)> post_embedding) {
  return std::make_shared<AfterJobHooks>(editing::PlaybackContext{.data_dir = std::move(data_dir), .stop = std::move(stop)},
                                         std::move(post_embedding));
}

}  // namespace talvora_offline_lib::pipeline
