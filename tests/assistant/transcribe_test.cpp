// transcribe and job_status through the call entry on a real recording: the file is queued into
// Unfiled, the real worker transcribes it, and the new job stays in scope through its assistant mark.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/app_state.hpp"
#include "assistant_fixture.hpp"
#include "models/models_folder.hpp"
#include "pipeline/vad.hpp"
#include "support/env_guard.hpp"

namespace assistant_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the assistant tools against an application whose worker really transcribes, with model
// files linked into a temporary data folder. The test hands over one good path among several bad
// ones, takes the job id out of the answer, polls job_status with it and then reads the
// transcript. Each step needs the id from the first answer, so the order is fixed. The setup
// depends on model and sample files in the test dependencies folder.
class TranscribeToolTest : public AssistantApp {
 protected:
  void SetUp() override {
    // Cleared first, so that neither the start nor the lookup of the models folder below sees a
    // value from the caller's environment.
    env_.unset("TALVORA_MODELS_DIR");
    // Has to be set before the base SetUp runs; without a worker the job would stay queued and the
    // polling would run to its limit.
    start_worker_ = true;
    AssistantApp::SetUp();
    auto models = talvora_offline_lib::models::models_dir(dir_.path() / "data");
    ASSERT_TRUE(models) << models.error();
    // The base.en model is linked under another model's file name, so the transcript checked below
    // comes from base.en.
    fs::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin", *models / "ggml-small-q5_1.bin");
    fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx",
                       *models / std::string(talvora_offline_lib::pipeline::kVadModelFile));
  }
  talvora_test::EnvGuard env_;
};

TEST_F(TranscribeToolTest, QueuesARealWavAndFollowsItToDone) {
  add_folder("f_clients", "Clients");
  share({"f_clients"});  // unfiled jobs are not shared
  // The upper-case extension must be accepted like ".wav".
  const fs::path wav = dir_.path() / "Speech.WAV";
  fs::copy_file(talvora_test::deps_dir() / "samples" / "jfk.wav", wav);
  const fs::path folder = dir_.path() / "folder.mp3";
  // The name passes as audio, but it is a directory, so the answer is "file not found".
  fs::create_directory(folder);
  // A name that is only ".mp3" has no extension in std::filesystem terms, so it is turned down by
  // type although the file exists.
  talvora_test::write_file(dir_.path() / ".mp3", "not audio");

  // Each path meets a different outcome, and the bad ones do not stop the good one. Spaces around
  // a path are trimmed, and a blank folder counts as none given.
  const Answer queued = tool("transcribe", Json{{"paths", {"  " + wav.string() + " ", "https://example.invalid/a.mp3",
                                                           "notes.mp3", folder.string(), (dir_.path() / ".mp3").string()}},
                                               {"folder", "   "}});
  ASSERT_FALSE(queued.is_error) << queued.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(queued.text, m, std::regex(R"(- job ([0-9a-f-]+): Speech\.WAV — queued)"))) << queued.text;
  const std::string job_id = m[1];
  // rfind from position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(queued.text.rfind("Unfiled (not in a folder). Transcription runs in the background", 0), 0u) << queued.text;
  EXPECT_NE(queued.text.find("https://example.invalid/a.mp3: refused — Morvane takes local file paths only, not URLs"),
            std::string::npos);
  EXPECT_NE(queued.text.find("- notes.mp3: not an absolute path"), std::string::npos);
  EXPECT_NE(queued.text.find(folder.string() + ": file not found"), std::string::npos);
  EXPECT_NE(queued.text.find("/.mp3: not an audio or video file Morvane transcribes (wav, mp3, m4a, flac, opus, ogg, "
                             "aac, mp4, mov, webm)"),
            std::string::npos);
  EXPECT_NE(activity_lines().back().find("\"note\":\"1 URL(s) refused\""), std::string::npos);
  EXPECT_EQ(integer(("SELECT json_extract(metadata_json, '$.made_by_assistant') = 'test-client' FROM jobs WHERE id = '" +
                     job_id + "'")
                        .c_str()),
            1);

  // Followed to the end by state, not by time.
  std::string status;
  // At most 2200 waits of 250 ms, about 550 s. An "error" state also ends the loop, and the
  // assertion below then prints it.
  for (int i = 0; i < 2200; ++i) {
    status = tool("job_status", Json{{"job_ids", {job_id}}}).text;
    if (status.find(": done") != std::string::npos || status.find(": error") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_NE(status.find("- " + job_id + ": done · \"Speech.WAV\" · Unfiled · 00:11 · "), std::string::npos) << status;
  const auto page = tool("get_transcript", Json{{"job_id", job_id}});
  ASSERT_FALSE(page.is_error) << page.text;
  EXPECT_NE(page.text.find("ask not what your country"), std::string::npos) << page.text;
  EXPECT_NE(page.text.find("End of transcript."), std::string::npos);

  // The same file again is already in Morvane.
  const Answer again = tool("transcribe", Json{{"paths", {wav.string()}}});
  // The known path leads back to the first job's id and state instead of a second job.
  EXPECT_NE(again.text.find("- job " + job_id + ": Speech.WAV — already in Morvane (done)"), std::string::npos)
      << again.text;
  // With every path refused, the answer opens by saying that nothing was queued.
  const Answer only_urls = tool("transcribe", Json{{"paths", {"mailto:a@b.c", "ftp://x"}}});
  EXPECT_FALSE(only_urls.text.empty());
  EXPECT_EQ(only_urls.text.rfind("Nothing was queued.\n", 0), 0u);
}

}  // namespace
}  // namespace assistant_test
