#pragma once
// A headless back end over a temporary data folder for the job tests, media fixtures made with
// ffmpeg, and short-hand queries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "jobs/job_context.hpp"
#include "jobs/queue.hpp"
#include "jobs/resources.hpp"
#include "platform/fake/fake_machine_info.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"
#include "support/test_support.hpp"

namespace jobs_test {

namespace tl = talvora_offline_lib;
namespace jobs = talvora_offline_lib::jobs;
namespace db = talvora_offline_lib::db;
using Json = nlohmann::ordered_json;

// Generates a small media file in `dir` with ffmpeg: "wav" (1 s sine), "mp3", "mp4" (with a video
// stream), "mov_tc" (start timecode 01:00:00:00 at 25 fps), "mov_tc0" (00:00:00:00), "mov_df" (29.97 fps, drop-frame
// 00:01:00;02), "bwf" (48 kHz WAV with time_reference 3600 s), "mjpeg" (duration N/A).
std::filesystem::path make_media(const std::filesystem::path& dir, const std::string& kind,
                                 const std::string& name = "");

class JobsApp : public talvora_test::CommandHarness {
 protected:
  void SetUp() override;

  tl::app::AppState& state() { return app_->state(); }
  db::DbState& dbs() { return *state().db; }
  jobs::JobQueue& queue() { return *state().queue; }
  const std::filesystem::path& data_dir() { return state().data_dir; }
  // The job operations' context, with the fake machine and a model check the test controls.
  jobs::JobContext ctx();

  // The transcription events sent since the last call, as parsed payloads.
  std::vector<Json> take_events();

  // First column of the first row; "NULL" for NULL.
  std::string text(std::string_view sql);
  // A row with the given status and path; other columns at their defaults.
  void insert_job(const std::string& id, const std::string& status = "queued",
                  const std::string& path = "/media/a.wav", std::int64_t created_at = 1000);

  // Takes every waiting record out of the queue, front first.
  std::vector<jobs::QueuedJob> drain_queue();

  tl::platform::FakeMachineInfo* machine_ = nullptr;
  std::unique_ptr<jobs::ResourceProbe> probe_;
  std::vector<std::string> installed_models_;
};

}  // namespace jobs_test
