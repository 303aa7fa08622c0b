// Shutting the application down while a dictation listens or is being transcribed: the real setup and
// shutdown over a fed microphone and the fake desktop edge, the real Silero VAD and the real base.en.
#include <filesystem>
#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "platform/dictation_io.hpp"
#include "rig.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"

namespace dictation_test {
namespace {

namespace fs = std::filesystem;
namespace whisper = tol::pipeline::stt::whisper;

std::vector<Json> dictation_events(tol::app::RecordingEventSink& events) {
  std::vector<Json> out;
  for (const auto& e : events.events())
    if (e.name == "dictation-event") out.push_back(Json::parse(e.payload_json));
  return out;
}

TEST(DictationShutdown, StopsTheTranscriptionInFlightAndWaitsForItWithoutAResult) {
  talvora_test::TempDir dir;
  const fs::path models = dir / "data" / "models";
  fs::create_directories(models);
  fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx", models / "silero-vad-v5.onnx");
  fs::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin", models / "ggml-small-q5_1.bin");
  auto jfk = tol::pipeline::decode_to_f32(talvora_test::deps_dir() / "samples" / "jfk.wav");
  ASSERT_TRUE(jfk) << jfk.error();

  FeedMic mic;
  auto started = tol::startup::headless_start(
      {.data_dir = dir / "data", .open_mic = [&mic](std::size_t) -> tol::Result<dict::OpenedMic> { return mic.open(); }});
  ASSERT_TRUE(started) << started.error();
  tol::startup::HeadlessApp& app = *started;
  const std::shared_ptr<dict::DictationManager> manager = app.state().dictation;
  auto phase = [&] { return dict::dictation_manager_snapshot(*manager).phase; };

  // The model dictation picks is resident already, and shutdown waits for whisper's encoder to
  // begin on the utterance.
  const whisper::DecodeWork before = whisper::decode_work_so_far();
  auto loaded = app.state().stt->ensure_loaded("whisper-small", models / "ggml-small-q5_1.bin");
  ASSERT_TRUE(loaded) << loaded.error();
  const auto answer = app.call("start_dictation");
  ASSERT_TRUE(answer) << talvora_test::answer_text(answer);
  mic.speak(std::vector<float>(4000, 0.0f));
  mic.speak(jfk->samples);  // its first pause (after "ask not") ends the utterance
  mic.speak(std::vector<float>(16000 * 2, 0.0f));
  ASSERT_TRUE(eventually([&] { return phase() == dict::DictationPhase::inferring; }, std::chrono::minutes(2)));
  ASSERT_TRUE(eventually([&] { return whisper::decode_work_so_far().encoder_passes > before.encoder_passes; },
                         std::chrono::minutes(2)));

  app.shutdown();
  // Only the application and this test still hold the manager: the transcription task (like the
  // workers) has let go of it, so it ended before shutdown returned.
  EXPECT_EQ(manager.use_count(), 2);
  // Had it gone on, it would have delivered its text once it let go.
  EXPECT_TRUE(eventually([&] { return manager.use_count() == 2; }, std::chrono::minutes(8)));
  const std::vector<Json> delivered = dictation_events(app.events());
  EXPECT_TRUE(delivered.empty()) << delivered.at(0).dump();
}

TEST(DictationShutdown, EndsTheListeningLoopAndWaitsForItWithoutAWord) {
  talvora_test::TempDir dir;
  const fs::path models = dir / "data" / "models";
  fs::create_directories(models);
  fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx", models / "silero-vad-v5.onnx");

  FeedMic mic;
  tol::platform::FakeDictationIo io;
  auto windows = std::make_shared<tol::app::FakeWindows>();
  windows->add(std::string(dict::kWidgetLabel));
  auto started = tol::startup::headless_start(
      {.data_dir = dir / "data",
       .windows = windows,
       .dictation_io = std::make_shared<tol::platform::DictationIo>(io.io()),
       .open_mic = [&mic](std::size_t) -> tol::Result<dict::OpenedMic> { return mic.open(); }});
  ASSERT_TRUE(started) << started.error();
  tol::startup::HeadlessApp& app = *started;
  const std::shared_ptr<dict::DictationManager> manager = app.state().dictation;
  auto record = [&](auto&& read) {
    auto guard = manager->lock();
    return read(manager->inner());
  };

  // A faint hum: the session listens, the detector hears no speech, and the loop then waits for
  // the microphone's next buffer.
  const auto answer = app.call("start_dictation");
  ASSERT_TRUE(answer) << talvora_test::answer_text(answer);
  mic.speak(std::vector<float>(16000, 0.0005f));
  ASSERT_TRUE(eventually([&] {
    return record(
        [](dict::DictationInner& g) { return g.phase == dict::DictationPhase::listening && g.frames_seen >= 31; });
  }));
  app.events().take();

  app.shutdown();
  // Only the application and this test still hold the manager: the loop let go of it before
  // shutdown returned.
  EXPECT_EQ(manager.use_count(), 2);
  // Had it gone on, its audio watchdog would have ended the session with a hint by now.
  EXPECT_TRUE(eventually([&] { return manager.use_count() == 2; }, std::chrono::seconds(30)));
  EXPECT_TRUE(mic.stop->load());
  record([](dict::DictationInner& g) {
    EXPECT_FALSE(busy(g.phase)) << phase_name(g.phase);
    EXPECT_FALSE(g.session_ctx);
  });
  for (const auto& e : app.events().events())
    if (e.name.starts_with("dictation")) ADD_FAILURE() << e.name << " " << e.payload_json;
  EXPECT_TRUE(io.clipboard->writes.empty());
  EXPECT_EQ(io.keys->pastes, 0);
}

}  // namespace
TEST(DictationShutdown, ASessionEndedWhileItsMicrophoneOpensKeepsTheDetectorItWasLoading) {
  talvora_test::TempDir dir;
  const fs::path models = dir / "data" / "models";
  fs::create_directories(models);
  fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx", models / "silero-vad-v5.onnx");

  // The microphone opens only once the test has cancelled the session.
  FeedMic mic;
  std::promise<void> opening;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto started = tol::startup::headless_start(
      {.data_dir = dir / "data", .open_mic = [&](std::size_t) -> tol::Result<dict::OpenedMic> {
         opening.set_value();
         released.wait();
         return mic.open();
       }});
  ASSERT_TRUE(started) << started.error();
  tol::startup::HeadlessApp& app = *started;
  const std::shared_ptr<dict::DictationManager> manager = app.state().dictation;
  {
    auto guard = manager->lock();
    ASSERT_FALSE(manager->inner().vad);
  }

  std::thread start([&] { EXPECT_TRUE(app.call("start_dictation")); });
  opening.get_future().wait();
  const auto cancelled = app.call("cancel_dictation");
  EXPECT_TRUE(cancelled) << talvora_test::answer_text(cancelled);
  release.set_value();
  start.join();

  // The start has returned: the detector is the manager's, nothing is left loading.
  auto guard = manager->lock();
  EXPECT_TRUE(manager->inner().vad);
  EXPECT_FALSE(busy(manager->inner().phase)) << phase_name(manager->inner().phase);
  guard.unlock();
  EXPECT_TRUE(mic.stop->load());
  app.shutdown();
}

}  // namespace dictation_test
