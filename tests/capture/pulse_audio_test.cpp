// Recording through a real PulseAudio server without a sound card: the microphone is a pipe source
// fed with a tone, the far side plays into a null sink whose monitor is the system audio.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <span>
#include <cmath>
#include <numbers>
#include <thread>

#include "app/event_sink.hpp"
#include "capture/capture_state.hpp"
#include "pipeline/sysvad.hpp"
#include "platform/audio_capture.hpp"
#include "support/sound_server.hpp"
#include "support/test_support.hpp"

namespace capture = talvora_offline_lib::capture;
namespace platform = talvora_offline_lib::platform;

TEST(PulseAudio, RecordsTheMicrophoneAndWhatTheMachinePlays) {
  talvora_test::TempDir tmp;
  talvora_test::SoundServer server(tmp.path());
  if (!server.start()) GTEST_SKIP() << "no PulseAudio server could start";
  auto audio = platform::make_audio_system();

  auto devices = audio->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);  // the pipe source; the sink's monitor is not a microphone
  auto def = audio->default_input();
  ASSERT_TRUE(def && *def);
  EXPECT_EQ(**def, (*devices)[0].name);
  ASSERT_TRUE(audio->set_input_volume(std::nullopt, 0.5f));
  EXPECT_NE(server.run("pactl get-source-volume mic").find("50%"), std::string::npos);
  EXPECT_NEAR(audio->input_volume(std::nullopt).value_or(-1), 0.5f, 0.01f);
  ASSERT_TRUE(audio->set_input_volume(std::nullopt, 1.0f));

  // The microphone: a 300 Hz tone written into the FIFO at its real pace.
  std::atomic<bool> feeding{true};
  std::thread mic([&] {
    const int fd = ::open(server.mic_fifo().c_str(), O_WRONLY);
    if (fd < 0) return;
    std::vector<std::int16_t> buf(480 * 2);
    std::uint64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    while (feeding) {
      for (std::size_t i = 0; i < 480; ++i, ++n) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(n) / 48000));
        buf[2 * i] = buf[2 * i + 1] = v;
      }
      if (::write(fd, buf.data(), buf.size() * 2) < 0) break;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  });

  capture::CaptureDeps deps;
  deps.audio = audio;
  auto events = std::make_shared<talvora_offline_lib::app::RecordingEventSink>();
  deps.events = events;
  deps.data_dir = tmp.path() / "data";
  deps.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
  auto state = std::make_shared<capture::CaptureState>(std::move(deps));
  auto info = capture::start_recording(*state, {.include_system_audio = true, .mic_device = std::nullopt});
  ASSERT_TRUE(info) << info.error().display();
  // The far side: two seconds of a tone played into the null sink.
  const auto far = tmp.path() / "far.wav";
  server.run("sox -n -r 44100 -c 2 -b 16 '" + far.string() + "' synth 2 sine 700 vol 0.5 2>&1");
  server.run("paplay -d far '" + far.string() + "' 2>&1");
  // Half a second of silence after it: wait for a tick that far into the recording.
  const std::uint64_t played_until = capture::active_recording_info(*state)->elapsed_ms;
  for (bool seen = false; !seen;) {
    for (const auto& e : events->events())
      if (auto j = nlohmann::json::parse(e.payload_json); j.value("event", "") == "recording_tick")
        seen |= j["elapsed_ms"].get<std::uint64_t>() >= played_until + 500;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto outcome = capture::capture_stop_recording(*state);
  feeding = false;
  mic.join();
  ASSERT_TRUE(outcome);
  const std::filesystem::path wav = outcome->output_path;
  auto probe = server.run("ffprobe -v error -show_entries stream=sample_rate,channels,codec_name -show_entries "
                          "format=duration -of default=nw=1 '" + wav.string() + "'");
  EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
  const auto pos = probe.find("duration=");
  ASSERT_NE(pos, std::string::npos);
  EXPECT_NEAR(std::stod(probe.substr(pos + 9)), outcome->duration_s, 0.3);
  auto sidecar = talvora_offline_lib::pipeline::read_sysvad_file(talvora_offline_lib::pipeline::sysvad_sidecar_path(wav));
  ASSERT_TRUE(sidecar) << sidecar.error();
  ASSERT_FALSE(sidecar->intervals.empty());
  const double heard = sidecar->intervals.back().end - sidecar->intervals.front().start;
  EXPECT_NEAR(heard, 2.0 + 0.25, 0.4);  // the far tone and the hangover
}

// A stream the server ends while it runs (its source unloaded) leaves one warn line naming the
// stream; nothing else reports it. The logger is not installed in this test program, so its lines go
// to standard error, which the test points at a file for the while.
TEST(PulseAudio, AStreamTheServerEndsIsLogged) {
  talvora_test::TempDir tmp;
  talvora_test::SoundServer server(tmp.path());
  if (!server.start()) GTEST_SKIP() << "no PulseAudio server could start";
  auto audio = platform::make_audio_system();
  auto devices = audio->input_devices();
  ASSERT_TRUE(devices && !devices->empty());
  auto mic = audio->open_input(devices->front().name, [](std::span<const float>) {}, nullptr);
  ASSERT_TRUE(mic) << mic.error().text;
  auto far = audio->open_system_audio([](std::span<const float>) {}, nullptr);
  ASSERT_TRUE(far) << far.error();

  const auto err_path = tmp.path() / "stderr.txt";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  server.run("pactl unload-module module-pipe-source; pactl unload-module module-null-sink");
  const std::string mic_line = "WARN talvora_offline_lib::capture::mic: microphone stream error: ";
  const std::string far_line = "WARN talvora_offline_lib::capture::loopback: system-audio stream error: ";
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    text = talvora_test::read_file(err_path);
    if (text.find(mic_line) != std::string::npos && text.find(far_line) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  mic->reset();
  far->reset();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_NE(text.find(mic_line), std::string::npos) << text;
  EXPECT_NE(text.find(far_line), std::string::npos) << text;
}

// A server that stopped answering (SIGSTOP): every call ends at our own limit and says which wait
// ran out, and a recording's start answers an error and leaves the capture lock free.
TEST(PulseAudio, AStoppedServerEndsEveryWaitAtItsLimit) {
  talvora_test::TempDir tmp;
  talvora_test::SoundServer server(tmp.path());
  if (!server.start()) GTEST_SKIP() << "no PulseAudio server could start";
  auto audio = platform::make_audio_system();
  ASSERT_TRUE(audio->input_devices());
  server.pause();

  capture::CaptureDeps deps;
  deps.audio = audio;
  deps.events = std::make_shared<talvora_offline_lib::app::RecordingEventSink>();
  deps.data_dir = tmp.path() / "data";
  deps.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
  auto state = std::make_shared<capture::CaptureState>(std::move(deps));
  // Generous limits: the calls must answer at all, not fast.
  auto devices = std::async(std::launch::async, [&] { return audio->input_devices(); });
  auto system = std::async(std::launch::async, [&] { return audio->open_system_audio([](std::span<const float>) {}, nullptr); });
  auto started = std::async(std::launch::async, [&] { return capture::start_recording(*state, {.include_system_audio = true}); });
  const bool answered = devices.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                        system.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                        started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answered) server.resume();  // lets the calls end so the test can
  ASSERT_TRUE(answered) << "a call waited for the stopped server without end";
  const auto listed = devices.get();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "connect to the sound server: no answer within 5 s");
  const auto opened = system.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "connect to the sound server: no answer within 5 s");
  const auto start = started.get();
  ASSERT_FALSE(start);
  // The capture lock is free: a stop answers at once that nothing records.
  auto stop = std::async(std::launch::async, [&] { return capture::capture_stop_recording(*state); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto stopped = stop.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "no recording is in progress");
  server.resume();
}
