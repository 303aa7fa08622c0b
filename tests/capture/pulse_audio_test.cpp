// Recording through a real PulseAudio server without a sound card: the microphone is a pipe source
// fed with a tone, the far side plays into a null sink whose monitor is the system audio.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pulse/def.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <span>
#include <cmath>
#include <numbers>
#include <thread>

#include "app/event_sink.hpp"
#include "capture/capture_state.hpp"
#include "pipeline/sysvad.hpp"
#include "platform/audio_capture.hpp"
#include "support/env_guard.hpp"
#include "support/sound_server.hpp"
#include "support/test_support.hpp"

namespace capture = talvora_offline_lib::capture;
namespace platform = talvora_offline_lib::platform;

namespace {

// The capture slot over `audio`, recording into `data`, with disk space to spare.
std::shared_ptr<capture::CaptureState> capture_over(
    std::shared_ptr<platform::AudioSystem> audio, const std::filesystem::path& data,
    std::shared_ptr<talvora_offline_lib::app::RecordingEventSink> events =
        std::make_shared<talvora_offline_lib::app::RecordingEventSink>()) {
  capture::CaptureDeps deps;
  deps.audio = std::move(audio);
  deps.events = std::move(events);
  deps.data_dir = data;
  deps.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
  return std::make_shared<capture::CaptureState>(std::move(deps));
}

}  // namespace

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

  auto events = std::make_shared<talvora_offline_lib::app::RecordingEventSink>();
  auto state = capture_over(audio, tmp.path() / "data", events);
  auto info = capture::start_recording(*state, {.include_system_audio = true, .mic_device = std::nullopt});
  ASSERT_TRUE(info) << info.error().display();
  // The far side: two seconds of a tone played into the null sink.
  const auto far = tmp.path() / "far.wav";
  server.run("sox -n -r 44100 -c 2 -b 16 '" + far.string() + "' synth 2 sine 700 vol 0.5 2>&1");
  server.play_as_other_program(far);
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
  auto far = audio->open_system_audio(std::nullopt, [](std::span<const float>) {}, nullptr);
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

  auto state = capture_over(audio, tmp.path() / "data");
  // Generous limits: the calls must answer at all, not fast.
  auto devices = std::async(std::launch::async, [&] { return audio->input_devices(); });
  auto system = std::async(std::launch::async, [&] { return audio->open_system_audio(std::nullopt, [](std::span<const float>) {}, nullptr); });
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

namespace {

// How strongly `tone_hz` sounds in one channel of interleaved samples (Goertzel): the tone's
// amplitude where it played throughout, less where it played for part of the time.
double tone_strength(const std::vector<float>& interleaved, std::size_t channels, double rate, double tone_hz) {
  const double w = 2 * std::numbers::pi * tone_hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  const std::size_t frames = interleaved.size() / channels;
  for (std::size_t i = 0; i < frames; ++i) {
    const double s0 = interleaved[i * channels] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return frames ? 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames) : 0.0;
}

}  // namespace

// System audio is what other programs play: a player of another program, running before the
// recording starts or starting while it runs, is recorded; one of this process's children (as the
// window's web view is) is not, though all play into the same output.
TEST(PulseAudio, SystemAudioHoldsOtherProgramsButNotOurOwnSound) {
  talvora_test::TempDir tmp;
  talvora_test::SoundServer server(tmp.path());
  if (!server.start()) GTEST_SKIP() << "no PulseAudio server could start";
  const auto tone = [&](const char* name, int hz, double seconds) {
    const auto path = tmp.path() / name;
    server.run(
        fmt::format("sox -n -r 44100 -c 2 -b 16 '{}' synth {} sine {} vol 0.5 2>&1", path.string(), seconds, hz));
    return path;
  };
  const auto before = tone("before.wav", 700, 3), during = tone("during.wav", 1100, 1.5), own = tone("own.wav", 300, 6);
  const auto players = [&] { return server.run("pactl list short sink-inputs | wc -l"); };
  const auto wait_for = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };

  std::thread own_player([&] { server.run("paplay -d far '" + own.string() + "' 2>&1"); });
  std::thread other_player([&] { server.play_as_other_program(before); });
  ASSERT_TRUE(wait_for([&] { return std::stoi(players()) == 2; }));

  std::mutex mutex;
  std::vector<float> heard;
  platform::StreamConfig cfg;
  auto audio = platform::make_audio_system();
  auto stream = audio->open_system_audio(std::nullopt,
      [&](std::span<const float> buf) {
        std::lock_guard lock(mutex);
        heard.insert(heard.end(), buf.begin(), buf.end());
      },
      &cfg);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_GT(cfg.channels, 0);
  const auto heard_seconds = [&] {
    std::lock_guard lock(mutex);
    return static_cast<double>(heard.size()) / cfg.channels / cfg.sample_rate;
  };
  ASSERT_TRUE(wait_for([&] { return heard_seconds() >= 0.5; }));
  std::thread later_player([&] { server.play_as_other_program(during); });
  other_player.join();
  later_player.join();
  own_player.join();
  const double ended_at = heard_seconds();
  ASSERT_TRUE(wait_for([&] { return heard_seconds() >= ended_at + 0.5; }));
  stream->reset();

  std::lock_guard lock(mutex);
  const double rate = cfg.sample_rate;
  const double before_strength = tone_strength(heard, cfg.channels, rate, 700);
  const double during_strength = tone_strength(heard, cfg.channels, rate, 1100);
  const double own_strength = tone_strength(heard, cfg.channels, rate, 300);
  // Each tone at 0.5 for a part of the recording; ours not at all.
  EXPECT_GT(before_strength, 0.02) << "the player that ran before the start";
  EXPECT_GT(during_strength, 0.02) << "the player that started while it ran";
  EXPECT_LT(own_strength, 0.002) << "this process's own child";
}

namespace {

// A sound server that refuses every client at its first request, as a server refuses a client it
// does not let in (another user's, or one a sandbox keeps out): the reply to the client's
// authentication is an error of kind "access denied". Serves until it goes.
class RefusingServer {
 public:
  explicit RefusingServer(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return thread_.joinable(); }

 private:
  static bool read_all(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return false;
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
  }

  void serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // A packet: five big-endian words (length, channel, offset high and low, flags), then the
      // payload, whose first two tagged words are the command and the reply tag.
      unsigned char head[20];
      std::vector<unsigned char> payload;
      if (read_all(client, head, sizeof head)) {
        const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        payload.resize(std::min<std::uint32_t>(length, 1 << 16));
        if (read_all(client, payload.data(), payload.size()) && payload.size() >= 10) {
          std::vector<unsigned char> body;
          body.push_back('L');
          put_u32(body, 0);                                                    // the error command
          body.insert(body.end(), payload.begin() + 5, payload.begin() + 10);  // 'L' and the client's tag
          body.push_back('L');
          put_u32(body, PA_ERR_ACCESS);
          std::vector<unsigned char> packet;
          put_u32(packet, static_cast<std::uint32_t>(body.size()));
          put_u32(packet, 0xffffffffu);
          put_u32(packet, 0);
          put_u32(packet, 0);
          put_u32(packet, 0);
          packet.insert(packet.end(), body.begin(), body.end());
          if (::write(client, packet.data(), packet.size()) < 0) {
          }
          // Until the client hangs up.
          unsigned char drain[256];
          pollfd c{client, POLLIN, 0};
          while (::poll(&c, 1, 2000) > 0 && ::read(client, drain, sizeof drain) > 0) {
          }
        }
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// A server that will not let us in at all is a refused permission, not a missing microphone, both
// where the microphone opens and where a recording starts.
TEST(PulseAudio, AServerThatRefusesUsIsAPermissionError) {
  talvora_test::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "run");
  talvora_test::EnvGuard env;
  env.set("HOME", tmp.path().string());
  env.set("XDG_RUNTIME_DIR", (tmp.path() / "run").string());
  env.set("PULSE_SERVER", "unix:" + (tmp.path() / "native").string());
  RefusingServer server(tmp.path() / "native");
  ASSERT_TRUE(server.listening());
  auto audio = platform::make_audio_system();

  auto opened = audio->open_input(
      "", [](std::span<const float>) {}, nullptr);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, platform::OpenInputError::Kind::permission_denied) << opened.error().text;
  EXPECT_EQ(opened.error().text, "connect to the sound server: Access denied");

  auto state = capture_over(audio, tmp.path() / "data");
  auto started = capture::start_recording(*state, {.include_system_audio = false, .mic_device = std::nullopt});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, capture::CaptureError::Kind::permission_denied) << started.error().display();
  EXPECT_NE(started.error().display().find("Access denied"), std::string::npos) << started.error().display();
}

// Two inputs with one name (two headsets of one model): the default one is meant, whether the
// microphone opens or its volume is set.
TEST(PulseAudio, OfTwoInputsWithOneNameTheDefaultIsTheOneUsed) {
  talvora_test::TempDir tmp;
  talvora_test::SoundServer server(tmp.path());
  if (!server.start()) GTEST_SKIP() << "no PulseAudio server could start";
  for (const char* twin : {"twin_a", "twin_b"})
    server.run(
        fmt::format("pactl load-module module-pipe-source source_name={} file='{}' "
                    "source_properties=device.description=Headset >/dev/null",
                    twin, (tmp.path() / (std::string(twin) + ".fifo")).string()));
  server.run("pactl set-default-source twin_b");
  const auto index_of = [&](const char* name) {
    return server.run(fmt::format("pactl list short sources | awk '$2==\"{}\" {{print $1}}'", name));
  };
  const std::string twin_b = index_of("twin_b");
  ASSERT_FALSE(twin_b.empty());
  ASSERT_NE(twin_b, index_of("twin_a"));

  auto audio = platform::make_audio_system();
  auto def = audio->default_input();
  ASSERT_TRUE(def && *def);
  EXPECT_EQ(**def, "Headset");
  auto stream = audio->open_input(
      **def, [](std::span<const float>) {}, nullptr);
  ASSERT_TRUE(stream) << stream.error().text;
  // Our one recording stream: its source is the second column.
  EXPECT_EQ(server.run("pactl list short source-outputs | awk '{print $2}'"), twin_b);
  stream->reset();

  ASSERT_TRUE(audio->set_input_volume(std::string("Headset"), 0.5f));
  EXPECT_NE(server.run("pactl get-source-volume twin_b").find("50%"), std::string::npos);
  EXPECT_EQ(server.run("pactl get-source-volume twin_a").find("50%"), std::string::npos);
}

// System audio is what the user hears from others: the streams that feed the microphone being
// recorded are the user's own side and stay out, however the microphone is made. Each case builds
// its microphone on a server of its own, plays a 300 Hz tone into the microphone's side before the
// system audio opens and a 700 Hz tone of another program into the speakers while it runs; the
// system audio holds the second and not the first.
TEST(PulseAudio, SystemAudioLeavesOutWhatFeedsTheMicrophone) {
  struct Case {
    const char* what;
    std::vector<std::string> setup;  // pactl commands that build the microphone
    std::string mic;                 // the microphone as a recording names it ("": the default input)
    std::string mic_sink;            // where the microphone's sound is played; empty: into the pipe source
  };
  // A loopback stays where it was put: the server would move it along with a new default input.
  const std::string kStay = " source_dont_move=true sink_dont_move=true";
  const std::string virtual_mic =
      "pactl load-module module-null-sink sink_name=micsink >/dev/null; pactl load-module module-remap-source "
      "master=micsink.monitor source_name=vmic source_properties=device.description=VirtualMic >/dev/null; "
      "pactl set-default-source vmic";
  const Case cases[] = {
      {"a null sink's monitor remapped as the microphone", {virtual_mic}, "VirtualMic", "micsink"},
      {"the same microphone as the default input", {virtual_mic}, "", "micsink"},
      {"a loopback into the microphone's sink",
       {virtual_mic, "pactl load-module module-null-sink sink_name=voice >/dev/null",
        "pactl load-module module-loopback source=voice.monitor sink=micsink" + kStay + " >/dev/null"},
       "",
       "voice"},
      {"a loopback of the microphone to the speakers",
       {virtual_mic, "pactl load-module module-loopback source=vmic sink=far" + kStay + " >/dev/null"},
       "",
       "micsink"},
      {"a loopback of the pipe microphone to the speakers",
       {"pactl load-module module-loopback source=mic sink=far" + kStay + " >/dev/null"},
       "",
       ""},
      {"a filter chain: the pipe microphone through a null sink, its monitor remapped",
       {"pactl load-module module-null-sink sink_name=denoised >/dev/null",
        "pactl load-module module-loopback source=mic sink=denoised" + kStay + " >/dev/null",
        "pactl load-module module-remap-source master=denoised.monitor source_name=clean >/dev/null",
        "pactl set-default-source clean"},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    talvora_test::TempDir tmp;
    talvora_test::SoundServer server(tmp.path());
    if (!server.start()) GTEST_SKIP() << "no PulseAudio server could start";
    for (const auto& command : c.setup) server.run(command + " 2>&1");
    const auto tone = [&](const char* name, int hz, double seconds) {
      const auto path = tmp.path() / name;
      server.run(
          fmt::format("sox -n -r 44100 -c 2 -b 16 '{}' synth {} sine {} vol 0.5 2>&1", path.string(), seconds, hz));
      return path;
    };
    const auto mine = tone("mine.wav", 300, 4), theirs = tone("theirs.wav", 700, 1.5);
    const auto wait_for = [](auto done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return done();
    };
    // The microphone's sound: a player into its sink, or the tone written into the pipe source.
    std::atomic<bool> feeding{true};
    std::thread mic_side;
    if (c.mic_sink.empty()) {
      // Written without waiting: a source nobody records from stops reading its pipe.
      mic_side = std::thread([&] {
        const int fd = ::open(server.mic_fifo().c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;
        std::vector<std::int16_t> buf(480 * 2);
        std::uint64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (feeding) {
          for (std::size_t i = 0; i < 480; ++i, ++n) {
            const auto v =
                static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(n) / 48000));
            buf[2 * i] = buf[2 * i + 1] = v;
          }
          if (::write(fd, buf.data(), buf.size() * 2) < 0 && errno != EAGAIN) break;
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
        }
        ::close(fd);
      });
    } else {
      const std::string before = server.run("pactl list short sink-inputs | wc -l");
      mic_side = std::thread([&] { server.play_as_other_program(mine, c.mic_sink); });
      ASSERT_TRUE(wait_for([&] { return server.run("pactl list short sink-inputs | wc -l") != before; }));
    }
    // The microphone is what a recording would open: the other side hears it through the chain.
    auto audio = platform::make_audio_system();
    auto mic = audio->open_input(c.mic, [](std::span<const float>) {}, nullptr);
    ASSERT_TRUE(mic) << mic.error().text;

    std::mutex mutex;
    std::vector<float> heard;
    platform::StreamConfig cfg;
    auto stream = audio->open_system_audio(
        c.mic,
        [&](std::span<const float> buf) {
          std::lock_guard lock(mutex);
          heard.insert(heard.end(), buf.begin(), buf.end());
        },
        &cfg);
    ASSERT_TRUE(stream) << stream.error();
    const auto heard_seconds = [&] {
      std::lock_guard lock(mutex);
      return static_cast<double>(heard.size()) / cfg.channels / cfg.sample_rate;
    };
    ASSERT_TRUE(wait_for([&] { return heard_seconds() >= 0.5; }));
    server.play_as_other_program(theirs);
    const double ended_at = heard_seconds();
    ASSERT_TRUE(wait_for([&] { return heard_seconds() >= ended_at + 0.3; }));
    stream->reset();
    mic->reset();
    feeding = false;
    mic_side.join();

    std::lock_guard lock(mutex);
    const double rate = cfg.sample_rate;
    EXPECT_GT(tone_strength(heard, cfg.channels, rate, 700), 0.02) << "the other program's sound";
    EXPECT_LT(tone_strength(heard, cfg.channels, rate, 300), 0.002) << "the microphone's own sound";
  }
}
