// Meeting detection against a real sound server: a private PulseAudio daemon with a null sink and a
// pipe source for a microphone, and copies of parecord named like meeting apps recording from it. The
// back end's own detection worker (the /proc scan, the source-output query and the status files)
// sees them as it would see a real meeting app.
#include <gtest/gtest.h>
#include "test_paths.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "app/fake_windows.hpp"
#include "library/browser_host.hpp"
#include "meeting/detection.hpp"
#include "platform/meeting_probe.hpp"
#include "support/app_harness.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"
#include "util/process.hpp"

namespace meeting_test {
namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Waits for `done`, checking every 100 ms, for at most `limit` (a bound against a hang, never the
// thing tested).
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class SoundServerTest : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    auto pulse = tl::util::find_program("pulseaudio");
    auto parecord = tl::util::find_program("parecord");
    if (!pulse || !parecord) GTEST_SKIP() << "pulseaudio and parecord are not installed";
    const auto run_dir = dir_ / "pulse";
    fs::create_directories(run_dir / "rt");
    fs::permissions(run_dir / "rt", fs::perms::owner_all);
    socket_ = run_dir / "native";
    tl::util::ProcessCommand cmd{
        .program = pulse->string(),
        .args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--log-target=stderr",
                 "-L", "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1",
                 "-L", "module-null-sink sink_name=out",
                 "-L", "module-pipe-source source_name=mic file=" + (run_dir / "mic.fifo").string() +
                           " format=s16le rate=16000 channels=1"},
        .env = {{"HOME", run_dir.string()}, {"XDG_RUNTIME_DIR", (run_dir / "rt").string()}},
        .stderr_mode = tl::util::Stdio::null};
    auto daemon = tl::util::spawn(cmd);
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_.emplace(std::move(*daemon));
    ASSERT_TRUE(wait_for([&] { return fs::exists(socket_); }));
    env_.set("PULSE_SERVER", "unix:" + socket_.string());
    // The sound library's clients (the detection in this process, the recorders it starts) keep
    // their cookie under HOME: the test's folder, not the machine's.
    env_.set("HOME", run_dir.string());
    parecord_ = *parecord;

    windows_ = std::make_shared<tl::app::FakeWindows>();
    popup_ = windows_->add("meeting-popup");
    tl::startup::HeadlessOptions options;
    // The data folder is where a browser's native-messaging host, started with XDG_DATA_HOME at
    // dir_/xdg, writes its status files.
    options.data_dir = dir_ / "xdg" / "com.talvora.offline";
    options.windows = windows_;
    options.meeting_probe = tl::platform::make_meeting_probe();
    ASSERT_TRUE(start_app(std::move(options)));
  }
  void TearDown() override {
    CommandHarness::TearDown();
    apps_.clear();
    daemon_.reset();
  }

  // A copy of `program` named `name`, started with `args`.
  tl::util::Child& start_as(const fs::path& program, const std::string& name, std::vector<std::string> args,
                            const std::string& folder) {
    const auto copy = dir_ / folder / name;
    fs::create_directories(copy.parent_path());
    if (!fs::exists(copy)) fs::copy_file(program, copy);
    auto child = tl::util::spawn({.program = copy.string(), .args = std::move(args), .stderr_mode = tl::util::Stdio::null});
    EXPECT_TRUE(child) << child.error();
    apps_.push_back(std::make_unique<tl::util::Child>(std::move(*child)));
    return *apps_.back();
  }
  tl::util::Child& record_as(const std::string& name, const std::string& folder = "rec") {
    return start_as(parecord_, name, {"--record", "--device=mic", "--raw", "/dev/null"}, folder);
  }

  std::vector<std::string> meeting_events() {
    for (const auto& e : app_->events().take()) {
      if (e.name == "meeting-state-changed") seen_.push_back(e.payload_json);
    }
    return seen_;
  }
  tl::meeting::DetectionState& detection() { return app_->state().meeting_detection->state(); }
  // The label has been recording, in detection's own eyes, for longer than the two-second hold.
  bool recording_long_enough(const std::string& label) {
    auto apps = detection().mic_apps_since();
    auto it = apps.find(label);
    return it != apps.end() && std::chrono::steady_clock::now() - it->second > 3s;
  }

  fs::path socket_;
  fs::path parecord_;
  talvora_test::EnvGuard env_;
  std::optional<tl::util::Child> daemon_;
  std::vector<std::unique_ptr<tl::util::Child>> apps_;
  std::shared_ptr<tl::app::FakeWindows> windows_;
  std::shared_ptr<tl::app::FakeWindow> popup_;
  std::vector<std::string> seen_;
};

const std::string kZoomDetected = R"({"detected":true,"apps":["Zoom"]})";
const std::string kWithdrawn = R"({"detected":false,"apps":[]})";

TEST_F(SoundServerTest, ARecordingZoomIsAnnouncedOnceAndWithdrawnAfterTheHold) {
  // Zoom stays open after the call: only the recording ends.
  auto sleep = tl::util::find_program("sleep");
  ASSERT_TRUE(sleep);
  start_as(*sleep, "zoom", {"600"}, "idle");
  auto& recorder = record_as("zoom");
  ASSERT_TRUE(wait_for([&] { return !meeting_events().empty(); }));
  ASSERT_TRUE(wait_for([&] { return recording_long_enough("Zoom"); }));
  EXPECT_EQ(meeting_events(), (std::vector<std::string>{kZoomDetected}));
  EXPECT_EQ(popup_->calls, (std::vector<std::string>{"show"}));

  ASSERT_TRUE(recorder.kill());
  (void)recorder.wait();
  ASSERT_TRUE(wait_for([&] { return detection().mic_apps_since().empty(); }));
  EXPECT_EQ(meeting_events(), (std::vector<std::string>{kZoomDetected}));  // held, not withdrawn yet
  ASSERT_TRUE(wait_for([&] { return meeting_events().size() == 2; }));
  EXPECT_EQ(meeting_events(), (std::vector<std::string>{kZoomDetected, kWithdrawn}));
  EXPECT_EQ(popup_->calls, (std::vector<std::string>{"show", "hide"}));

  // Snoozed through the command table: never offered again.
  ok("set_meeting_snoozed_app", {{"request", {{"label", "Zoom"}, {"snoozed", true}}}});
  record_as("zoom");
  ASSERT_TRUE(wait_for([&] { return recording_long_enough("Zoom"); }));
  // A few more ticks see the same evidence.
  auto& ticker = *app_->state().meeting_detection;
  const auto seen = ticker.ticks_done();
  ASSERT_TRUE(wait_for([&] { return ticker.ticks_done() >= seen + 3; }));
  EXPECT_EQ(meeting_events().size(), 2u);
}

TEST_F(SoundServerTest, ActiveMeetingPidFollowsTheActiveWindow) {
  // A display of its own, ended (and awaited) when the test ends: a server killed outright would
  // leave its lock and socket behind for the next server that picks the number.
  talvora_test::Xvfb x("1024x768x24");
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  env_.set("DISPLAY", x.display());

  auto sleep = tl::util::find_program("sleep");
  ASSERT_TRUE(sleep);
  start_as(*sleep, "zoom", {"600"}, "idle");
  auto& recorder = record_as("zoom");
  ASSERT_TRUE(wait_for([&] { return detection().running_apps().contains("Zoom"); }));

  // A window of the recorder, made the active one as a window manager would.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  auto atom = [&](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  };
  const std::uint32_t pid = static_cast<std::uint32_t>(recorder.pid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                      &window);
  xcb_flush(c);
  EXPECT_EQ(ok("get_active_meeting_pid"), recorder.pid());
  xcb_disconnect(c);
  apps_.clear();
}

// The extension's report reaches detection through the installed Chrome launcher: a meeting tab
// announced over native messaging, then Chrome recording from the microphone.
TEST_F(SoundServerTest, ABrowserRecordingWithAnExtensionMeetingAnnouncesTheService) {
  const std::string extension = "abcdefghijklmnopabcdefghijklmnop";
  auto manifest = tl::library::install_browser_host(tl::app::Browser::chrome, extension,
                                                    {.home = dir_.path(), .executable = TALVORA_EXE});
  ASSERT_TRUE(manifest) << manifest.error();
  const std::string launcher = Json::parse(talvora_test::read_file(*manifest))["path"];
  auto host = tl::util::spawn({.program = launcher,
                               .args = {"chrome-extension://" + extension + "/"},
                               .env = {{"XDG_DATA_HOME", (dir_ / "xdg").string()}, {"HOME", dir_.path().string()}},
                               .stdin_mode = tl::util::Stdio::pipe,
                               .stdout_mode = tl::util::Stdio::pipe,
                               .stderr_mode = tl::util::Stdio::null});
  ASSERT_TRUE(host) << host.error();
  const std::string body = R"({"type":"meeting_entered","tab_id":7,"url":"https://meet.google.com/abc-defg-hij"})";
  const auto n = static_cast<std::uint32_t>(body.size());
  ASSERT_TRUE(host->write_stdin(std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                                            static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)} +
                                body));
  // The acknowledgement comes once the status file is written.
  std::array<char, 64> ack{};
  auto got = host->read_stdout(ack);
  ASSERT_TRUE(got && *got > 0);

  record_as("chrome");
  ASSERT_TRUE(wait_for([&] { return !meeting_events().empty(); }));
  EXPECT_EQ(meeting_events(), (std::vector<std::string>{R"({"detected":true,"apps":["Google Meet"]})"}));
  host->close_stdin();
  auto ended = host->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace meeting_test
