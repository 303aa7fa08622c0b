// Screen recording: the size and ffmpeg command line, the video mixer's pipe, and whole recordings
// under Xvfb with the private sound server (a moving picture and a still one), read back with
// ffprobe; a start that fails after ffmpeg was started leaves nothing behind.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <thread>

#include "app/event_sink.hpp"
#include "capture/capture_state.hpp"
#include "capture/video.hpp"
#include "capture/video_args.hpp"
#include "pipeline/sysvad.hpp"
#include "platform/audio_capture.hpp"
#include "platform/fake/fake_audio_system.hpp"
#include "platform/system_probe.hpp"
#include "support/env_guard.hpp"
#include "support/xvfb.hpp"
#include "support/sound_server.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"
#include "util/user_file.hpp"

// Last: Xlib's macros (Status, None, Bool ...) would otherwise rename what the headers above declare.
#include <X11/Xlib.h>
#undef Status

namespace capture = talvora_offline_lib::capture;
namespace platform = talvora_offline_lib::platform;
namespace util = talvora_offline_lib::util;
using Json = nlohmann::json;

namespace {

std::vector<std::string> args_for(capture::PixelSize grab, capture::PixelSize out) {
  return capture::ffmpeg_video_args({grab, out, "/tmp/x y/audio.fifo", "/data/réc ordings/a:b/recording.mov"});
}

std::string value_after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

}  // namespace

TEST(VideoArgs, SizeIsFittedNeverEnlargedAndEven) {
  struct Case {
    std::uint32_t w, h, target;
    capture::PixelSize size;
    std::string_view bitrate;
  };
  const Case cases[] = {
      {1920, 1080, 1080, {1920, 1080}, "2500k"}, {1920, 1080, 720, {1280, 720}, "1500k"},
      {3440, 1440, 1080, {1920, 802}, "2500k"},  // 803 lines, cut to even
      {3440, 1440, 720, {1280, 534}, "1500k"},   {1366, 768, 720, {1280, 718}, "1500k"},
      {2560, 1600, 1080, {1728, 1080}, "2500k"}, {1024, 768, 1080, {1024, 768}, "2500k"},  // not scaled up
      {1025, 769, 1080, {1024, 768}, "2500k"},   {640, 360, 720, {640, 360}, "1500k"},
      {1, 1, 720, {2, 2}, "1500k"},
  };
  for (const auto& c : cases) {
    const auto got = capture::video_capture_size(c.w, c.h, c.target);
    EXPECT_EQ(got, c.size) << c.w << "x" << c.h << " @" << c.target << " gave " << got.width << "x" << got.height;
    EXPECT_EQ(got.width % 2, 0u);
    EXPECT_EQ(got.height % 2, 0u);
    EXPECT_EQ(capture::video_bitrate(got.height), c.bitrate) << c.w << "x" << c.h;
  }
}

TEST(VideoArgs, CommandLineGrabsScalesAndEncodes) {
  // A screen larger than the box: the whole screen is grabbed and scaled down.
  const capture::PixelSize out = capture::video_capture_size(1366, 768, 720);
  const capture::PixelSize grab = capture::video_grab_size({1366, 768}, out);
  EXPECT_EQ(grab, (capture::PixelSize{1366, 768}));
  auto args = args_for(grab, out);
  EXPECT_EQ(value_after(args, "-video_size"), "1366x768");
  EXPECT_EQ(value_after(args, "-vf"), "scale=1280:718");
  EXPECT_EQ(value_after(args, "-c:v"), "libx264");
  EXPECT_EQ(value_after(args, "-pix_fmt"), "yuv420p");
  EXPECT_EQ(value_after(args, "-b:v"), "1500k");
  EXPECT_EQ(value_after(args, "-c:a"), "aac");
  EXPECT_EQ(value_after(args, "-movflags"), "+frag_keyframe+empty_moov+faststart");
  EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 2);
  EXPECT_EQ(value_after(args, "-i"), "pipe:0");
  EXPECT_EQ(value_after(args, "-pixel_format"), "bgr0");
  // Paths with spaces, a colon and non-ASCII letters stay one argument each.
  EXPECT_NE(std::find(args.begin(), args.end(), "file:/tmp/x y/audio.fifo"), args.end());
  EXPECT_EQ(args.back(), "file:/data/réc ordings/a:b/recording.mov");
  EXPECT_EQ(args[args.size() - 2], "-y");
  EXPECT_EQ(std::find(args.begin(), args.end(), "-tag:v"), args.end());
  // The frames are stamped by their count at 30 a second (the grab loop paces them by the clock), not
  // by when ffmpeg happens to read them.
  EXPECT_EQ(value_after(args, "-framerate"), "30");
  EXPECT_EQ(std::find(args.begin(), args.end(), "-use_wallclock_as_timestamps"), args.end());

  // An odd-sized small screen: the even part of it is grabbed, nothing is scaled.
  const capture::PixelSize small = capture::video_capture_size(1025, 769, 1080);
  EXPECT_EQ(capture::video_grab_size({1025, 769}, small), small);
  args = args_for(small, small);
  EXPECT_EQ(value_after(args, "-video_size"), "1024x768");
  EXPECT_EQ(std::find(args.begin(), args.end(), "-vf"), args.end());
  EXPECT_EQ(value_after(args, "-b:v"), "2500k");
}

// Frames go into the pipe by reference: a frame stays held (so the grab loop cannot refill it) until
// the reader has read past its last byte, and what the reader gets is each frame as it was sent.
TEST(FramePipe, AFrameStaysHeldUntilTheReaderHasReadPastIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  constexpr std::size_t kSize = 200'000;  // three fit into the pipe unread
  std::deque<std::pair<capture::FramePixels, std::uint64_t>> in_pipe;
  capture::FramePipe pipe(fds[1], in_pipe);
  ASSERT_TRUE(pipe.by_reference());
  std::vector<std::shared_ptr<std::vector<char>>> frames;
  for (char c : {'a', 'b', 'c'}) {
    frames.push_back(std::make_shared<std::vector<char>>(kSize, c));
    ASSERT_TRUE(pipe.send(frames.back()));
  }
  for (const auto& f : frames) EXPECT_GT(f.use_count(), 1);
  auto read_frame = [&] {
    std::string got(kSize, '\0');
    std::size_t done = 0;
    while (done < kSize) {
      const ssize_t n = ::read(fds[0], got.data() + done, kSize - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return got;
  };
  EXPECT_EQ(read_frame(), std::string(kSize, 'a'));
  ASSERT_TRUE(pipe.send(frames[2]));  // a send lets go of what was read
  EXPECT_EQ(frames[0].use_count(), 1);
  EXPECT_GT(frames[1].use_count(), 1);
  // The frame let go is refilled, as the grab loop would; the frames still unread are as sent.
  std::fill(frames[0]->begin(), frames[0]->end(), 'x');
  EXPECT_EQ(read_frame(), std::string(kSize, 'b'));
  EXPECT_EQ(read_frame(), std::string(kSize, 'c'));
  EXPECT_EQ(read_frame(), std::string(kSize, 'c'));
  ::close(fds[1]);
  ::close(fds[0]);
}

TEST(VideoMixer, MixesBothSidesIntoThePipeAndWritesTheSidecar) {
  talvora_test::TempDir tmp;
  const auto fifo_path = tmp.path() / "audio.fifo";
  auto fifo = capture::AudioFifo::create(fifo_path);
  ASSERT_TRUE(fifo) << fifo.error().display();
  const int reader = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::vector<float> read_back;
  std::atomic<bool> reading{true};
  std::thread drain([&] {
    std::vector<char> buf(65536);
    std::string bytes;
    while (true) {
      const ssize_t n = ::read(reader, buf.data(), buf.size());
      if (n > 0) {
        bytes.append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 && !reading) {
        break;  // the mixer closed its end
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    read_back.resize(bytes.size() / 4);
    std::memcpy(read_back.data(), bytes.data(), read_back.size() * 4);
  });

  auto mic = capture::new_audio_channel(64);
  auto sys = capture::new_audio_channel(64);
  capture::MixerInputs in;
  in.output_path = tmp.path() / "recording.mov";
  in.stop = std::make_shared<util::runtime::Notify>();
  in.levels = std::make_shared<capture::MixerLevels>();
  in.fifo = *fifo;
  in.mic = mic.receiver;
  in.system = sys.receiver;
  in.done = std::make_shared<capture::DoneSignal>();
  std::thread mixer(capture::run_audio_mixer, in);
  // One second of far-side speech against a quiet microphone; the system side is 1600 samples longer.
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(mic.sender.try_send({std::vector<float>(1600, 0.01f), now}));
    ASSERT_TRUE(sys.sender.try_send({std::vector<float>(1600, 0.3f), now}));
  }
  ASSERT_TRUE(sys.sender.try_send({std::vector<float>(1600, 0.3f), now}));
  for (int i = 0; i < 500 && in.levels->system.load() == 0.0f; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NEAR(in.levels->system.load(), 0.3f, 1e-4);
  EXPECT_NEAR(in.levels->mic.load(), 0.01f, 1e-4);
  in.stop->notify_one();
  ASSERT_TRUE(in.done->wait_for(std::chrono::seconds(30)));
  mixer.join();
  reading = false;
  drain.join();
  ::close(reader);
  // Every sample of the longer side reaches the pipe; the tail is the far side alone.
  ASSERT_EQ(read_back.size(), 17600u);
  EXPECT_NEAR(read_back.back(), 0.3f, 0.02);
  auto sidecar = talvora_offline_lib::pipeline::read_sysvad_file(tmp.path() / "recording.sysvad.json");
  ASSERT_TRUE(sidecar) << sidecar.error();
  ASSERT_EQ(sidecar->intervals.size(), 1u);
  EXPECT_NEAR(sidecar->intervals[0].start, 0.0, 0.05);
}

TEST(VideoMixer, SoundThatArrivesAfterThePictureStartedIsPrecededBySilence) {
  talvora_test::TempDir tmp;
  const auto fifo_path = tmp.path() / "audio.fifo";
  auto fifo = capture::AudioFifo::create(fifo_path);
  ASSERT_TRUE(fifo) << fifo.error().display();
  const int reader = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string bytes;
  std::atomic<bool> reading{true};
  std::thread drain([&] {
    std::vector<char> buf(65536);
    while (true) {
      const ssize_t n = ::read(reader, buf.data(), buf.size());
      if (n > 0)
        bytes.append(buf.data(), static_cast<std::size_t>(n));
      else if (n == 0 && !reading)
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto mic = capture::new_audio_channel(64);
  capture::MixerInputs in;
  in.output_path = tmp.path() / "recording.mov";
  in.stop = std::make_shared<util::runtime::Notify>();
  in.levels = std::make_shared<capture::MixerLevels>();
  in.fifo = *fifo;
  in.mic = mic.receiver;
  in.done = std::make_shared<capture::DoneSignal>();
  // The picture started two seconds before the microphone's first half second arrives.
  in.picture_start = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(mic.sender.try_send({std::vector<float>(1600, 0.2f), {}}));
  std::thread mixer(capture::run_audio_mixer, in);
  for (int i = 0; i < 500 && in.levels->mic.load() == 0.0f; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  in.stop->notify_one();
  ASSERT_TRUE(in.done->wait_for(std::chrono::seconds(30)));
  mixer.join();
  reading = false;
  drain.join();
  ::close(reader);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  // At least the 1.5 s the sound was late (the clock only adds to it), then the sound itself.
  ASSERT_GE(samples.size(), 24000u + 8000u);
  const std::size_t lead = samples.size() - 8000;
  EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(lead), [](float v) { return v == 0.0f; }));
  EXPECT_NEAR(samples.back(), 0.2f, 1e-3);
}

namespace {

// An Xvfb display of 1366 x 768 for the whole suite; DISPLAY points at it while the suite runs.
class ScreenRecording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || !util::find_program("ffmpeg") || !util::find_program("ffprobe")) return;
    xvfb_ = std::make_unique<talvora_test::Xvfb>("1366x768x24");
    if (xvfb_->display().empty()) xvfb_.reset();
    else display_ = xvfb_->display();
  }
  static void TearDownTestSuite() { xvfb_.reset(); }
  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "Xvfb, ffmpeg and ffprobe are needed";
    env_.set("DISPLAY", display_);
    env_.unset("WAYLAND_DISPLAY");
    env_.unset("XDG_SESSION_TYPE");
  }

  // The process ids of the ffmpeg children of this process that are still running.
  static std::vector<int> ffmpeg_children() {
    std::vector<int> pids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      int ppid = 0;
      rest >> state >> ppid;
      if (line.substr(open + 1, close - open - 1) == "ffmpeg" && ppid == ::getpid() && state != 'Z')
        pids.push_back(std::stoi(line.substr(0, open)));
    }
    return pids;
  }

  // The process id of a running ffmpeg child of this process; 0 when there is none.
  static int ffmpeg_child() {
    const auto pids = ffmpeg_children();
    return pids.empty() ? 0 : pids.front();
  }

  static int running_ffmpegs() { return static_cast<int>(ffmpeg_children().size()); }

  // A recorder of the test's display, with a fake sound system, whose own wait for ffmpeg at a stop
  // is an hour: what ends such a stop is its token or its deadline, never that wait.
  static std::shared_ptr<capture::CaptureState> patient_capture_state(const std::filesystem::path& folder) {
    auto probe = platform::make_system_probe();
    capture::CaptureDeps deps;
    deps.audio = std::make_shared<platform::FakeAudioSystem>();
    deps.data_dir = folder / "data";
    deps.temp_dir = folder / "tmp";
    deps.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
    deps.screen_area = [probe] { return probe->primary_screen_area(); };
    deps.video_writer_wait = std::chrono::hours(1);
    return std::make_shared<capture::CaptureState>(std::move(deps));
  }

  static inline std::unique_ptr<talvora_test::Xvfb> xvfb_;
  static inline std::string display_;
  talvora_test::EnvGuard env_;
};

// Packets of each stream of the movie, by ffprobe.
std::map<std::string, int> stream_packets(const talvora_test::SoundServer& server, const std::filesystem::path& mov) {
  std::map<std::string, int> packets;
  for (const char* s : {"v:0", "a:0"}) {
    const auto out = server.run("ffprobe -v error -select_streams " + std::string(s) +
                                " -show_entries packet=stream_index -of csv=p=0 '" + mov.string() + "'");
    packets[s] = static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
  return packets;
}

}  // namespace

TEST_F(ScreenRecording, TheProbeAnswersVideoOnXAndAudioWithTheReasonElsewhere) {
  // Each probe checks once as it is made; the answers are that check's until it is renewed.
  const auto checked = [] {
    auto probe = platform::make_system_probe();
    probe->await_video_check(std::chrono::seconds(30));
    return probe;
  };
  auto probe = checked();
  EXPECT_TRUE(probe->video_capture_supported()) << probe->video_capture_reason();
  EXPECT_TRUE(probe->screen_capture_permitted());
  auto area = probe->primary_screen_area();
  ASSERT_TRUE(area) << area.error();
  EXPECT_EQ(area->width, 1366u);
  EXPECT_EQ(area->height, 768u);
  env_.unset("DISPLAY");
  probe = checked();
  EXPECT_FALSE(probe->video_capture_supported());
  EXPECT_NE(probe->video_capture_reason().find("No X11 display"), std::string::npos);
  EXPECT_NE(probe->video_capture_reason().find("save as audio"), std::string::npos);
  env_.set("DISPLAY", display_);
  env_.set("WAYLAND_DISPLAY", "wayland-0");
  probe = checked();
  EXPECT_FALSE(probe->video_capture_supported());
  EXPECT_NE(probe->video_capture_reason().find("Wayland"), std::string::npos);
}

// Many threads asking about the display at once, as a burst of format and recording calls does:
// every answer is the display's, and the process is still here to check them. Opened and closed
// side by side, display connections corrupt the extension libraries' shared lists.
TEST_F(ScreenRecording, ParallelDisplayQuestionsAllAnswer) {
  auto probe = platform::make_system_probe();
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 12; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto area = probe->primary_screen_area();
        auto fresh = platform::make_system_probe();
        fresh->await_video_check(std::chrono::seconds(30));
        if (area && area->width == 1366u && fresh->video_capture_supported()) ++answered;
      }
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(answered.load(), 12 * 20);
}

TEST_F(ScreenRecording, MovingAndStillScreensGiveH264AndAac) {
  talvora_test::TempDir tmp;
  talvora_test::SoundServer server(tmp.path());
  if (!server.start()) GTEST_SKIP() << "no PulseAudio server could start";
  auto probe = platform::make_system_probe();
  capture::CaptureDeps deps;
  deps.audio = platform::make_audio_system();
  auto events = std::make_shared<talvora_offline_lib::app::RecordingEventSink>();
  deps.events = events;
  deps.data_dir = tmp.path() / "data";
  deps.temp_dir = tmp.path() / "tmp";
  deps.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
  deps.screen_area = [probe] { return probe->primary_screen_area(); };
  auto state = std::make_shared<capture::CaptureState>(std::move(deps));

  // The moving picture: the root window's colour changes ten times a second.
  Display* dpy = XOpenDisplay(display_.c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);

  for (const bool moving : {true, false}) {
    SCOPED_TRACE(moving ? "moving picture" : "still picture");
    const auto before_start = std::chrono::steady_clock::now();
    auto info = capture::start_video_recording(*state, {.meeting_pid = std::nullopt, .include_mic = true, .meeting_label = "Test"},
                                               false);
    // The recording's own start lies between these two.
    const auto after_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(info) << info.error().display();
    // The microphone: a tone written into the pipe source at its real pace while the recording runs
    // (written before, it would wait in the pipe and arrive all at once).
    std::atomic<bool> feeding{true};
    std::thread mic([&] {
      // Non-blocking: once the recording has stopped nobody reads the pipe.
      const int fd = ::open(server.mic_fifo().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) return;
      std::vector<std::int16_t> buf(480 * 2);
      std::uint64_t n = 0;
      auto next = std::chrono::steady_clock::now();
      while (feeding) {
        for (std::size_t i = 0; i < 480; ++i, ++n) {
          const auto v = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(n) / 48000));
          buf[2 * i] = buf[2 * i + 1] = v;
        }
        if (::write(fd, buf.data(), buf.size() * 2) < 0 && errno != EAGAIN) break;
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });

    EXPECT_TRUE(info->output_path.ends_with("/" + info->recording_id + "/recording.mov"));
    // Private like the folder's other files, while it is written and after.
    const auto private_file = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    EXPECT_EQ(std::filesystem::status(info->output_path).permissions() & std::filesystem::perms::all, private_file);
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "tmp" / ("talvora-video-" + info->recording_id) / "audio.fifo"));
    EXPECT_EQ(capture::start_recording(*state, {}).error().display(), "a recording is already in progress");
    // The far side speaks for two seconds while the picture moves or stands still.
    const auto far = tmp.path() / "far.wav";
    server.run("sox -n -r 44100 -c 2 -b 16 '" + far.string() + "' synth 2 sine 700 vol 0.5 2>&1");
    server.play_as_other_program(far);
    const std::uint64_t length_ms = moving ? 8000 : 30000;
    for (unsigned step = 0; capture::active_recording_info(*state)->elapsed_ms < length_ms; ++step) {
      if (moving) {
        XSetWindowBackground(dpy, root, (step * 0x2f4f6fu) & 0xffffffu);
        XClearWindow(dpy, root);
        XFlush(dpy);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The length runs to the end of the stop, which finishes the movie: ffmpeg is held while the
    // stop waits for it, until the time since the stop was seen under way exceeds the start call's
    // own span. Then a length taken as the stop began is shorter than the time from the start to
    // that moment, and the length of a finished movie is longer.
    const int ffmpeg = ffmpeg_child();
    ASSERT_GT(ffmpeg, 0);
    ASSERT_EQ(::kill(ffmpeg, SIGSTOP), 0);
    auto stopping = std::async(std::launch::async, [&] { return capture::capture_stop_recording(*state); });
    const bool under_way = talvora_test::eventually([&] { return !capture::active_recording_info(*state); });
    const auto seen = std::chrono::steady_clock::now();
    ASSERT_TRUE(talvora_test::eventually(
        [&] { return std::chrono::steady_clock::now() > seen + (after_start - before_start); }));
    const auto held = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(ffmpeg, SIGCONT), 0);
    auto outcome = stopping.get();
    feeding = false;
    mic.join();
    ASSERT_TRUE(under_way) << "the stop never began";
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->complete);
    // An order of two moments, not a measured time: the recording began no later than the start
    // call's return, so that return plus the length is no earlier than the moment the length was
    // taken. A length taken once the movie is finished was taken after ffmpeg was let go; one taken
    // as the stop began falls before the hold ended.
    const auto length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(outcome->duration_s));
    EXPECT_GT(after_start + length, held);
    EXPECT_GT(outcome->bytes_written, 10000u);
    const std::filesystem::path mov = outcome->output_path;
    EXPECT_EQ(std::filesystem::status(mov).permissions() & std::filesystem::perms::all, private_file);
    const auto streams = server.run("ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of "
                                    "default=nw=1 '" + mov.string() + "'");
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=1280\nheight=718"), std::string::npos) << streams;
    EXPECT_NE(streams.find("pix_fmt=yuv420p"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    // Picture and sound both reached the movie. How closely their lengths follow the clock depends on
    // the machine's pace, which no test here judges.
    // The window's player reads the movie's length from its index: the whole movie's, up front,
    // not the empty one the fragments are written behind.
    const auto boxes = talvora_test::top_level_boxes(mov);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov"),
               mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    EXPECT_TRUE(moov < mdat && mdat != boxes.end()) << fmt::format("{}", fmt::join(boxes, " "));
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << fmt::format("{}", fmt::join(boxes, " "));
    for (const auto& entry : std::filesystem::directory_iterator(mov.parent_path()))
      EXPECT_FALSE(talvora_offline_lib::util::is_temp_name(entry.path().filename().string())) << entry.path();
    const auto packets = stream_packets(server, mov);
    EXPECT_GT(packets.at("v:0"), 0);
    EXPECT_GT(packets.at("a:0"), 0);
    // The far voice was heard and the pipe's folder is gone.
    auto sidecar = talvora_offline_lib::pipeline::read_sysvad_file(talvora_offline_lib::pipeline::sysvad_sidecar_path(mov));
    ASSERT_TRUE(sidecar) << sidecar.error();
    EXPECT_FALSE(sidecar->intervals.empty());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "tmp" / ("talvora-video-" + outcome->recording_id)));
    EXPECT_EQ(running_ffmpegs(), 0);
    // Ticks came with the microphone's level.
    bool mic_heard = false;
    for (const auto& e : events->events())
      if (auto j = Json::parse(e.payload_json); j.value("event", "") == "recording_tick" &&
                                                 j.value("recording_id", "") == outcome->recording_id)
        mic_heard |= j["mic_level"].get<double>() > 0.0;
    EXPECT_TRUE(mic_heard);
  }
  XCloseDisplay(dpy);
}

TEST_F(ScreenRecording, AStartThatFailsAfterFfmpegStartedLeavesNothing) {
  talvora_test::TempDir tmp;
  auto probe = platform::make_system_probe();
  // The probe's first check asks ffmpeg what it encodes; it ends before the count of ffmpegs below.
  probe->await_video_check(std::chrono::seconds(60));
  auto audio = std::make_shared<platform::FakeAudioSystem>();
  audio->system_available = false;  // fails after ffmpeg is running
  capture::CaptureDeps deps;
  deps.audio = audio;
  deps.data_dir = tmp.path() / "data";
  deps.temp_dir = tmp.path() / "tmp";
  deps.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
  deps.screen_area = [probe] { return probe->primary_screen_area(); };
  auto state = std::make_shared<capture::CaptureState>(std::move(deps));
  auto info = capture::start_video_recording(*state, {}, false);
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().display().find("no monitor"), std::string::npos) << info.error().display();
  EXPECT_EQ(running_ffmpegs(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "data" / "recordings"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "tmp"));
  for (int i = 0; i < 500 && audio->open_streams.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(audio->open_streams.load(), 0);  // the microphone is closed again
  EXPECT_FALSE(capture::recording_active());
  // The microphone is free for the next start.
  audio->system_available = true;
  auto again = capture::start_video_recording(*state, {.meeting_pid = std::nullopt, .include_mic = false, .meeting_label = {}}, false);
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE(capture::capture_stop_recording(*state));
  EXPECT_EQ(running_ffmpegs(), 0);
}

TEST_F(ScreenRecording, LowDiskStopsAVideoRecordingOnceAndQueuesIt) {
  talvora_test::TempDir tmp;
  auto probe = platform::make_system_probe();
  auto audio = std::make_shared<platform::FakeAudioSystem>();
  auto events = std::make_shared<talvora_offline_lib::app::RecordingEventSink>();
  capture::CaptureDeps deps;
  deps.audio = audio;
  deps.events = events;
  deps.data_dir = tmp.path() / "data";
  deps.temp_dir = tmp.path() / "tmp";
  // Below the 500 MiB floor from the start.
  deps.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{100} << 20; };
  deps.screen_area = [probe] { return probe->primary_screen_area(); };
  auto state = std::make_shared<capture::CaptureState>(std::move(deps));
  std::atomic<int> ingested{0};
  state->set_ingest([&](const capture::MeetingIngestRequest&) -> talvora_offline_lib::Result<std::string> {
    ++ingested;
    return std::string("job-disk");
  });
  auto info = capture::start_video_recording(*state, {.meeting_pid = std::nullopt, .include_mic = true, .meeting_label = {}},
                                             false);
  ASSERT_TRUE(info) << info.error().display();
  auto count = [&](std::string_view name) {
    int n = 0;
    for (const auto& e : events->events())
      if (auto j = Json::parse(e.payload_json, nullptr, false); e.name == name || (j.is_object() && j.value("event", "") == name))
        ++n;
    return n;
  };
  // The floor is looked at every tenth tick: well within 40 ticks the recording has stopped itself
  // and its job is announced. Counted ticks bound the wait, so a floor that is never applied fails.
  while (count("meeting-recording-ingested") == 0) {
    ASSERT_LT(count("recording_tick"), 40) << "no automatic stop";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(capture::recording_active());
  EXPECT_FALSE(capture::active_recording_info(*state).has_value());
  EXPECT_EQ(ingested.load(), 1);
  EXPECT_EQ(count("recording_auto_stopped"), 1);
  EXPECT_EQ(count("recording_stopped"), 1);
  EXPECT_EQ(running_ffmpegs(), 0);
  EXPECT_TRUE(std::filesystem::exists(info->output_path));
  // A stop after the automatic one finds nothing to stop.
  EXPECT_FALSE(capture::capture_stop_recording(*state));
}

// Quitting with a recording whose ffmpeg stopped answering: the finalisation ends at its deadline,
// hands nothing on, and leaves the files for the next start's orphan sweep.
TEST_F(ScreenRecording, AFinalisationAtQuitEndsAtItsDeadlineWithAStuckFfmpeg) {
  talvora_test::TempDir tmp;
  auto state = patient_capture_state(tmp.path());
  int handed = 0;
  state->set_ingest([&](const capture::MeetingIngestRequest&) -> talvora_offline_lib::Result<std::string> {
    ++handed;
    return std::string("job");
  });
  auto info = capture::start_video_recording(*state, {.meeting_pid = std::nullopt, .include_mic = false, .meeting_label = {}},
                                             false);
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_TRUE(talvora_test::eventually([&] {
    const auto now = capture::active_recording_info(*state);
    return !now || now->elapsed_ms >= 1000;
  }));
  ASSERT_TRUE(capture::active_recording_info(*state)) << "the recording ended by itself";
  const int ffmpeg = ffmpeg_child();
  ASSERT_GT(ffmpeg, 0);
  ASSERT_EQ(::kill(ffmpeg, SIGSTOP), 0);

  auto finalised = std::async(std::launch::async, [&] {
    return capture::finalize_recording(*state, "exit",
                                       {.deadline = talvora_offline_lib::util::runtime::deadline_in(std::chrono::seconds(2))});
  });
  const bool ended = finalised.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) ::kill(ffmpeg, SIGCONT);  // lets a failing run end
  ASSERT_TRUE(ended) << "the finalisation waited for ffmpeg past its deadline";
  const auto outcome = finalised.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->complete);
  EXPECT_EQ(handed, 0);
  EXPECT_EQ(running_ffmpegs(), 0);
  EXPECT_FALSE(capture::recording_active());
  EXPECT_TRUE(std::filesystem::exists(info->output_path));
}

// A video stop whose caller goes (shutdown) while ffmpeg takes nothing more (stopped here with
// SIGSTOP, the stop's own wait for it far off): the stop ends with its token instead, ffmpeg is
// killed and reaped, the slot is free, and the outcome says the files may be unfinished.
TEST_F(ScreenRecording, AStopEndedByItsTokenDoesNotWaitForAStuckFfmpeg) {
  talvora_test::TempDir tmp;
  auto state = patient_capture_state(tmp.path());
  auto info = capture::start_video_recording(*state, {.meeting_pid = std::nullopt, .include_mic = false, .meeting_label = {}},
                                             false);
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_TRUE(talvora_test::eventually([&] {
    const auto now = capture::active_recording_info(*state);
    return !now || now->elapsed_ms >= 1000;
  }));
  ASSERT_TRUE(capture::active_recording_info(*state)) << "the recording ended by itself";
  const int ffmpeg = ffmpeg_child();
  ASSERT_GT(ffmpeg, 0);
  ASSERT_EQ(::kill(ffmpeg, SIGSTOP), 0);

  talvora_offline_lib::util::runtime::CancellationToken token;
  auto stop = std::async(std::launch::async, [&] { return capture::capture_stop_recording(*state, {.cancel = token}); });
  const bool under_way = talvora_test::eventually([&] { return !capture::active_recording_info(*state); });
  token.cancel();
  const bool ended = stop.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) ::kill(ffmpeg, SIGCONT);  // lets a failing run end
  ASSERT_TRUE(under_way) << "the stop never began";
  ASSERT_TRUE(ended) << "the stop waited for ffmpeg past its token";
  const auto outcome = stop.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->complete);
  EXPECT_EQ(running_ffmpegs(), 0);
  EXPECT_FALSE(capture::recording_active());
  EXPECT_TRUE(std::filesystem::exists(info->output_path));
  EXPECT_FALSE(capture::capture_stop_recording(*state));  // the slot is free
}
