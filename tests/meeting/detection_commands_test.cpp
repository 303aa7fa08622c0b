// The meeting-detection commands through the command table of a headless back end.
#include <gtest/gtest.h>

#include <thread>

#include "app/event_sink.hpp"
#include "app/fake_windows.hpp"
#include "meeting/detection.hpp"
#include "meeting/meeting_fixture.hpp"
#include "platform/fake/fake_meeting_probe.hpp"

namespace meeting_test {
namespace {

namespace tl = talvora_offline_lib;
using Json = nlohmann::ordered_json;

// Calls the detection commands by name in a headless application whose windows and system probe
// are fakes. Each test sets up processes, microphone users or settings, then compares the JSON
// answers with the detection state, the emitted events and the calls the popup received.
// Background tasks are off, so the tests themselves drive scans and ticks. The fixture keeps its
// own pointers to the fakes, because the application takes the options over.
class DetectionCommandsTest : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    windows_ = std::make_shared<tl::app::FakeWindows>();
    popup_ = windows_->add("meeting-popup");
    probe_ = std::make_shared<tl::platform::FakeMeetingProbe>();
    tl::startup::HeadlessOptions options;
    options.data_dir = dir_ / "data";
    options.start_background_tasks = false;
    options.windows = windows_;
    options.meeting_probe = probe_;
    ASSERT_TRUE(start_app(std::move(options)));
  }
  std::vector<std::string> meeting_events() {
    std::vector<std::string> out;
    // Events with other names are taken out along with these and dropped.
    for (const auto& e : app_->events().take()) {
      if (e.name == "meeting-state-changed") out.push_back(e.payload_json);
    }
    return out;
  }
  std::shared_ptr<tl::app::FakeWindows> windows_;
  std::shared_ptr<tl::app::FakeWindow> popup_;
  std::shared_ptr<tl::platform::FakeMeetingProbe> probe_;
};

TEST_F(DetectionCommandsTest, SnoozedAppsAreKeptSortedAndFollowedByDetection) {
  EXPECT_EQ(ok("get_meeting_snoozed_apps"), Json::array());
  // Zoom comes twice and is kept once.
  for (const char* label : {"Zoom", "Microsoft Teams", "FaceTime", "Zoom"}) {
    ok("set_meeting_snoozed_app", {{"request", {{"label", label}, {"snoozed", true}}}});
  }
  EXPECT_EQ(ok("get_meeting_snoozed_apps"), Json({"FaceTime", "Microsoft Teams", "Zoom"}));
  // Labels are compared by exact case, so "zoom" is a second entry, and it sorts after the
  // capitals.
  EXPECT_EQ(ok("set_meeting_snoozed_app", {{"request", {{"label", "zoom"}, {"snoozed", true}}}}),
            Json({"FaceTime", "Microsoft Teams", "Zoom", "zoom"}));
  EXPECT_EQ(ok("set_meeting_snoozed_app", {{"request", {{"label", "Zoom"}, {"snoozed", false}}}}),
            Json({"FaceTime", "Microsoft Teams", "zoom"}));
  EXPECT_EQ(app_->state().meeting_detection->state().snoozed_apps(),
            (std::set<std::string>{"FaceTime", "Microsoft Teams", "zoom"}));
  // The flag has no default: a request without it is refused instead of being read as on or off.
  EXPECT_NE(error("set_meeting_snoozed_app", {{"request", {{"label", "Zoom"}}}}).find("missing field `snoozed`"),
            std::string::npos);
}

TEST_F(DetectionCommandsTest, SwitchingDetectionOffWithdrawsOnce) {
  EXPECT_EQ(ok("get_meeting_detection"), true);
  ok("set_meeting_detection", {{"request", {{"enabled", true}}}});
  // Detection was on already, so switching it on changes nothing and emits nothing.
  EXPECT_TRUE(meeting_events().empty());
  ok("set_meeting_detection", {{"request", {{"enabled", false}}}});
  ok("set_meeting_detection", {{"request", {{"enabled", false}}}});
  // The first switch-off reports a withdrawal even though no meeting had been announced; the
  // second finds detection off and stays silent.
  EXPECT_EQ(meeting_events(), (std::vector<std::string>{R"({"detected":false,"apps":[]})"}));
  EXPECT_EQ(popup_->calls, (std::vector<std::string>{"hide"}));
  EXPECT_EQ(ok("get_meeting_detection"), false);
  EXPECT_FALSE(app_->state().meeting_detection->state().enabled.load());
}

TEST_F(DetectionCommandsTest, ActiveMeetingPidAnswersTheActiveMeetingApp) {
  EXPECT_EQ(ok("get_active_meeting_pid"), nullptr);
  probe_->set_processes({{41, 1, "chrome", "/opt/google/chrome/chrome"}, {42, 1, "zoom", "/opt/zoom/zoom"}});
  app_->state().meeting_detection->scan_processes();
  // With no active window set, the native app wins over the browser, although Chrome is listed
  // first.
  EXPECT_EQ(ok("get_active_meeting_pid"), 42);
  probe_->set_active_window_pid(41);
  EXPECT_EQ(ok("get_active_meeting_pid"), 41);
}

TEST_F(DetectionCommandsTest, AnnouncementReachesTheEventsAndThePopup) {
  probe_->set_processes({{42, 1, "zoom", "/opt/zoom/zoom"}});
  // The pid ties this recording to the zoom process above; false means it is not a monitor
  // recording.
  probe_->set_audio_inputs(std::vector<tl::platform::AudioInput>{{42, "zoom", false}});
  auto& detection = *app_->state().meeting_detection;
  // Two seconds of microphone use must pass on the real clock; the state is waited for, not the time.
  std::vector<std::string> events;
  // At most 100 rounds with 100 ms between them, about ten seconds. Each round needs its own tick,
  // since no background task moves the detection on.
  for (int i = 0; i < 100 && events.empty(); ++i) {
    detection.tick();
    events = meeting_events();
    if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(events, (std::vector<std::string>{R"({"detected":true,"apps":["Zoom"]})"}));
  EXPECT_EQ(popup_->calls, (std::vector<std::string>{"show"}));
}

}  // namespace
}  // namespace meeting_test
