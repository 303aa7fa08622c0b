/*
 * Forwards a job run's hooks to what was supplied at construction: a playback context and two
 * optional callbacks, reachable by callers only through the AfterJob interface.
 */
#include "pipeline/after_job.hpp"

#include <utility>

#include "editing/playback.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

// The playback copy, the embedding index and the after-meeting command exist in this build; no
// language model is released yet.
class AfterJobHooks final : public AfterJob {
 public:
  AfterJobHooks(editing::PlaybackContext playback, std::function<void(const std::string&)> post_embedding,
                std::function<void(const std::string&)> follow_up)
      : playback_(std::move(playback)), post_embedding_(std::move(post_embedding)), follow_up_(std::move(follow_up)) {}

  void release_llm_for_transcription() override {}
  void spawn_post_transcription_embedding(const std::string& job_id) override {
    // Calling an empty std::function throws std::bad_function_call, so a callback left out makes
    // this a no-op. A given one runs on the calling thread, so it must hand long work off itself
    // for the call to return at once.
    if (post_embedding_) post_embedding_(job_id);
  }
  void spawn_mp3_playback_copy(const std::string& job_id, const std::string& media_path) override {
    // The media type is not looked at here; the path goes on as given.
    editing::spawn_mp3_playback_copy(playback_, job_id, media_path);
  }
  void spawn_follow_up_hook(const std::string& job_id) override {
    if (follow_up_) follow_up_(job_id);
  }

 private:
  editing::PlaybackContext playback_;
  std::function<void(const std::string&)> post_embedding_;
  std::function<void(const std::string&)> follow_up_;
};

}  // namespace

std::shared_ptr<AfterJob> make_after_job_hooks(std::filesystem::path data_dir, util::runtime::CancellationToken stop,
                                               std::function<void(const std::string&)> post_embedding,
                                               std::function<void(const std::string&)> follow_up) {
  // Designated initializers must follow the member order of PlaybackContext, so reordering its
  // fields breaks this line.
  return std::make_shared<AfterJobHooks>(editing::PlaybackContext{.data_dir = std::move(data_dir), .stop = std::move(stop)},
                                         std::move(post_embedding), std::move(follow_up));
}

}  // namespace talvora_offline_lib::pipeline
