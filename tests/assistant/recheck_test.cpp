// Hearing the spans of the assistant's edits again: the span decode with the real ffmpeg on real
// speech, and the re-check through the shared speech engine under the compute gate, with the
// generated Parakeet model.
#include <gtest/gtest.h>
#include "test_paths.h"

#include <chrono>
#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "assistant/app_tool_host.hpp"
#include "assistant_fixture.hpp"
#include "compute/gate.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace assistant_test {
namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;

TEST(SpanDecode, SeeksBeforeTheInputAndNamesItAsAFile) {
  // The file: prefix makes ffmpeg take the rest as a path, even with a space and a colon in it.
  // With -ss ahead of -i, the seek applies to the input.
  const auto args = tl::pipeline::span_decode_arguments("/media/take concat:1.wav", -2.5, 1.0);
  const std::vector<std::string> expected = {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "0.000",
                                             "-protocol_whitelist", "file,pipe", "-i", "file:/media/take concat:1.wav",
                                             "-t", "3.500", "-vn", "-f", "f32le", "-ac", "1", "-ar", "16000", "-"};
  EXPECT_EQ(args, expected);
  // Index 11 is the value after -t and index 5 the value after -ss. An end before the start gives
  // length zero instead of a negative one, and a start that is not a number becomes zero.
  EXPECT_EQ(tl::pipeline::span_decode_arguments("/a.wav", 5.0, 4.0)[11], "0.000");
  EXPECT_EQ(tl::pipeline::span_decode_arguments("/a.wav", std::nan(""), 2.0)[5], "0.000");

  talvora_test::TempDir dir;
  const fs::path media = dir.path() / "take concat:1.wav";
  fs::copy_file(talvora_test::deps_dir() / "samples" / "jfk.wav", media);
  auto span = tl::pipeline::decode_media_span(media, 1.0, 1.5);
  ASSERT_TRUE(span) << span.error();
  // Half a second, from 1.0 to 1.5, at 16000 mono samples per second gives 8000.
  EXPECT_EQ(span->samples.size(), 8000u);
  EXPECT_GT(span->peak_abs, 0.0f);
  // A reversed span is a success without samples, while a missing file is an error that names the
  // path.
  auto empty = tl::pipeline::decode_media_span(media, 3.0, 2.0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->samples.empty());
  EXPECT_EQ(tl::pipeline::decode_media_span(dir.path() / "gone.wav", 0, 1).error(),
            "input file not found: " + (dir.path() / "gone.wav").string());
}

class RecheckTest : public AssistantApp {
 protected:
  // Fills in just the id and the two paths the media lookup can use.
  tl::jobs::Job job_with(const fs::path& local, const fs::path& original) {
    tl::jobs::Job job;
    job.id = "j1";
    job.local_copy_path = local.string();
    job.original_path = original.string();
    return job;
  }
  // As a member it is set when the fixture is constructed, before SetUp runs.
  talvora_test::EnvGuard models_{"TALVORA_MODELS_DIR", (fs::path(TALVORA_TEST_MODELS_DIR) / "parakeet").string()};
};

// The spans are heard by the one resident engine, and only once the compute permit is free: a
// running job (here: the test holding the permit) is never joined by a second model.
TEST_F(RecheckTest, HearsTheSpansThroughTheSharedEngineOnceThePermitIsFree) {
  const fs::path media = dir_.path() / "jfk.wav";
  fs::copy_file(talvora_test::deps_dir() / "samples" / "jfk.wav", media);
  auto& state = app_->state();
  // Holding the permit here plays the part of a running job.
  auto permit = state.compute_gate->acquire();
  ASSERT_TRUE(permit);

  tl::assistant::AppToolHost host(state);
  const std::vector<tl::assistant::AudioCheckItem> items = {{0.0, 2.0, {"country"}}, {3.0, 5.5, {}}};
  // The call blocks at the gate, so it needs its own thread. The local copy it is given does not
  // exist, which makes it fall back to the file at original_path.
  auto heard = std::async(std::launch::async, [&] {
    return host.recheck_edits_audio(job_with(dir_.path() / "deleted copy.wav", media), items);
  });
  // Polls until the call is queued at the gate. The second condition ends the loop if the call
  // returns early, which would otherwise spin forever.
  while (state.compute_gate->waiting() == 0 && heard.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  ASSERT_EQ(state.compute_gate->waiting(), 1u);
  // While the call waits, the model must not be loaded yet.
  EXPECT_NE(state.stt->resident_model_id(), std::optional<std::string>("parakeet-ultra"));
  permit->release();
  const auto result = heard.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->size(), 2u);
  for (const auto& text : *result) EXPECT_EQ(text.find("  "), std::string::npos) << text;
  EXPECT_EQ(state.stt->resident_model_id(), std::optional<std::string>("parakeet-ultra"));
  // The re-check must give its permit back, or later jobs would wait behind it.
  EXPECT_TRUE(state.compute_gate->permit_free());
}

TEST_F(RecheckTest, RefusesWithoutMediaOrModel) {
  tl::assistant::AppToolHost host(app_->state());
  // Neither path exists. The list of spans is empty too, so the media check does not depend on
  // having something to hear.
  const auto missing = host.recheck_edits_audio(job_with(dir_.path() / "a.wav", dir_.path() / "b.wav"), {});
  EXPECT_EQ(missing.error(), "the job's media file is missing");
  const fs::path media = dir_.path() / "jfk.wav";
  fs::copy_file(talvora_test::deps_dir() / "samples" / "jfk.wav", media);
  // Replaces the fixture's model folder for the rest of this test. The media file now exists, so
  // the call gets past that check and fails on the model.
  talvora_test::EnvGuard empty("TALVORA_MODELS_DIR", (dir_.path() / "no-models").string());
  const auto no_model = host.recheck_edits_audio(job_with(media, media), {});
  EXPECT_EQ(no_model.error(), "Vizudavo Vurer is not installed");
}

}  // namespace
}  // namespace assistant_test
