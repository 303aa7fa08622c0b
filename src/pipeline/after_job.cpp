#include "pipeline/after_job.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

// Nothing to hand over yet: no language model is loaded, no indexer runs, no playback copies or
// after-meeting commands exist in this build.
class NoAfterJob final : public AfterJob {
 public:
  void release_llm_for_transcription() override {}
  void spawn_post_transcription_embedding(const std::string&) override {}
  void spawn_mp3_playback_copy(const std::string&, const std::string&) override {}
  void spawn_follow_up_hook(const std::string&) override {}
};

}  // namespace

std::shared_ptr<AfterJob> make_after_job_hooks() { return std::make_shared<NoAfterJob>(); }

}  // namespace talvora_offline_lib::pipeline
