#pragma once
// What a job run asks of subsystems that come later: the language model gives its memory back before
// a transcription, and a finished job starts its embedding index, its MP3 playback copy and the
// after-meeting follow-up. Each call returns at once and never fails the job.
//
// make_after_job_hooks() gives today's hooks: the playback copy is made, and the indexing and the
// after-meeting command run when given; the language-model release does nothing yet.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pipeline {

class AfterJob {
 public:
  virtual ~AfterJob() = default;
  // Waits until the current language-model provider has released its model.
  virtual void release_llm_for_transcription() = 0;
  // Starts the job's embedding (re)index; only called when automatic embedding is on.
  virtual void spawn_post_transcription_embedding(const std::string& job_id) = 0;
  // Starts the playback copy of MP3 media; other media are left alone.
  virtual void spawn_mp3_playback_copy(const std::string& job_id, const std::string& media_path) = 0;
  // Starts the after-meeting follow-up, which decides by itself whether the job qualifies.
  virtual void spawn_follow_up_hook(const std::string& job_id) = 0;
};

// `data_dir`: the application data folder, whose `playback` folder receives the copies; `stop`
// ends a copy still running at shutdown. `post_embedding`, when given, starts a job's background
// indexing (the search subsystem's spawn_post_transcription_embedding); `follow_up`, when given,
// starts the after-meeting command's task for a finished job.
std::shared_ptr<AfterJob> make_after_job_hooks(
    std::filesystem::path data_dir,
    util::runtime::CancellationToken stop = util::runtime::CancellationToken::never(),
    std::function<void(const std::string&)> post_embedding = {},
    std::function<void(const std::string&)> follow_up = {});

}  // namespace talvora_offline_lib::pipeline
