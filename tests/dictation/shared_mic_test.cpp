// A recording and a dictation asked for at the same moment, through the real command table over the
// fake sound system, round after round: one of them gets the microphone, the other is refused, and
// the microphone is never open twice.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "capture/capture_state.hpp"
#include "models/models_folder.hpp"
#include "pipeline/vad.hpp"
#include "platform/fake/fake_audio_system.hpp"
#include "support/app_harness.hpp"
#include "support/env_guard.hpp"

namespace {

namespace tol = talvora_offline_lib;
namespace fs = std::filesystem;
using talvora_test::answer_text;
using Json = nlohmann::ordered_json;

// The app runs over the fake sound system, so a round needs no sound device and the fake's
// counters show how often a stream was opened.
class SharedMicrophone : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    tol::startup::HeadlessOptions options;
    options.data_dir = dir_.path() / "data";
    options.audio = audio_;
    options.start_background_tasks = false;
    ASSERT_TRUE(start_app(std::move(options)));
    auto models = tol::models::models_dir(dir_.path() / "data");
    ASSERT_TRUE(models) << models.error();
    fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx",
                       *models / std::string(tol::pipeline::kVadModelFile));
  }
  // Waits for `done`, checking every 5 ms, for at most 30 s (a bound against a hang).
  template <typename F>
  bool settled(F&& done) {
    // 6000 sleeps of 5 ms make the 30 s; time spent inside `done` comes on top.
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, so a condition met during the final sleep still counts.
    return done();
  }

  // As a member it is in place before SetUp asks for the models folder.
  talvora_test::EnvGuard env_{"TALVORA_MODELS_DIR", std::nullopt};
  std::shared_ptr<tol::platform::FakeAudioSystem> audio_ = std::make_shared<tol::platform::FakeAudioSystem>();
};

TEST_F(SharedMicrophone, TwoHundredRoundsOfRecordingAndDictationTogetherNeverOpenItTwice) {
  auto owner = app_->state().capture->deps().mic_owner;
  int recordings = 0, dictations = 0;
  for (int round = 0; round < 200; ++round) {
    // A latch cannot be reset, so each round makes its own; neither call starts until both threads
    // have arrived.
    std::latch go(2);
    std::string recording, dictation;
    std::thread record([&] {
      go.arrive_and_wait();
      recording = answer_text(call("start_recording", {{"request", {{"include_system_audio", false}}}}));
    });
    std::thread dictate([&] {
      go.arrive_and_wait();
      dictation = answer_text(call("start_dictation"));
    });
    // Each string is written by one thread and read only after these joins, so neither needs a
    // lock.
    record.join();
    dictate.join();

    const bool recorded = recording.find("\"recording_id\"") != std::string::npos;
    const bool dictated = dictation == "null";
    // Two bools that differ: both winning fails the round, and so does both being refused.
    ASSERT_NE(recorded, dictated) << "round " << round << ": " << recording << " / " << dictation;
    if (recorded) {
      ++recordings;
      EXPECT_EQ(dictation, R"({"kind":"MicBusy"})") << "round " << round;
      ok("cancel_recording");
    } else {
      ++dictations;
      EXPECT_NE(recording.find("Voice dictation is active"), std::string::npos)
          << "round " << round << ": " << recording;
      ok("cancel_dictation");
    }
    // The next round must find the microphone free, or a leftover owner could refuse both calls.
    ASSERT_TRUE(settled([&] {
      return audio_->open_streams.load() == 0 && owner->owner() == tol::capture::MicOwner::Owner::none;
    })) << "round " << round << ": the microphone was not given back";
  }
  // The peak of 1 rules out overlap, and 200 opens in 200 rounds means one per round: the refused
  // side opened nothing.
  EXPECT_EQ(audio_->most_open.load(), 1);
  EXPECT_EQ(audio_->opened.load(), 200);
  EXPECT_EQ(recordings + dictations, 200);
}

}  // namespace
