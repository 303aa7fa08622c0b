// Meeting detection's decision and its watchers over fake clocks and a fake system: when a meeting is
// announced and withdrawn, what the extension's status files count for, how microphone users are
// attributed, and which addresses are meetings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/window_commands.hpp"
#include "meeting/browser_watcher.hpp"
#include "meeting/detection.hpp"
#include "meeting/status_files.hpp"
#include "meeting/url_classify.hpp"
#include "platform/fake/fake_meeting_probe.hpp"
#include "support/test_support.hpp"

namespace meeting_test {
namespace {

namespace tl = talvora_offline_lib;
namespace mt = talvora_offline_lib::meeting;
using namespace std::chrono_literals;
using tl::platform::AudioInput;
using tl::platform::ProcessInfo;

// Tests detection from the inside out: first the refresh decision on a state filled by hand, then
// the status files, the address rules and the tab watcher, and last the whole MeetingDetection
// over a fake probe. Time in the decision and watcher tests passes only when a test adds to
// FakeClocks, so a hold of fifteen seconds costs nothing and limits can be hit exactly.
// RecordingOutput turns each output call into a short word, in order, and take empties the list,
// so a check sees only what happened since the last one. The status file tests work on real files,
// owners and modes.
class RecordingOutput final : public mt::DetectionOutput {
 public:
  // Only the first label is noted, which is how the tests see which meeting comes first. A
  // detected state without apps would throw here.
  void emit_state(const mt::MeetingStatePayload& p) override { calls.push_back(p.detected ? "detected:" + p.apps.at(0) : "withdrawn"); }
  void show_popup() override { calls.push_back("show"); }
  void hide_popup() override { calls.push_back("hide"); }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

// Two clocks, because durations such as microphone use run on the monotonic one while status files
// carry wall-clock stamps. The functions handed out hold a pointer to this object, so it must stay
// in place for as long as the state uses them.
struct FakeClocks {
  mt::MonoClock::time_point mono = mt::MonoClock::time_point(1000h);
  // The same instant as the updated_at_ms written by hand in the "no label key" case, which makes
  // that file fresh.
  tl::util::SystemTime wall = tl::util::from_unix_ms(1'800'000'000'000);
  mt::DetectionState::Clocks clocks() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
};

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() : state_(std::make_shared<mt::DetectionState>(clock_.clocks())) {
    inputs_.support_dir = support_.path();
    ::chmod(support_.path().c_str(), 0700);
    inputs_.dismissed = &dismissed_;
    // Asked through a function, so a test can flip recording_ between two refreshes.
    inputs_.recording_in_progress = [this] { return recording_; };
  }
  void refresh() { mt::refresh_meeting_state(*state_, out_, inputs_); }
  void advance(std::chrono::milliseconds d) { clock_.mono += d; }
  // The set is the full list of current microphone users: a label left out has stopped recording,
  // and mic({}) means nobody records.
  void mic(std::set<std::string> labels) { state_->note_mic_apps(labels, clock_.mono); }

  // Declared ahead of state_, which is built from this object's clocks; members are constructed in
  // the order of declaration.
  FakeClocks clock_;
  talvora_test::TempDir support_;
  tl::desktop::DismissedMeetingApps dismissed_;
  bool recording_ = false;
  std::shared_ptr<mt::DetectionState> state_;
  RecordingOutput out_;
  mt::RefreshInputs inputs_;
};

TEST_F(RefreshTest, AnAppRecordingForMoreThanTwoSecondsIsAnnouncedOnce) {
  state_->set_running_apps({"Zoom"});
  mic({"Zoom"});
  advance(1500ms);
  refresh();
  EXPECT_TRUE(out_.take().empty());
  advance(500ms);  // exactly 2 s: not yet
  refresh();
  EXPECT_TRUE(out_.take().empty());
  // 1500 + 500 + 100 ms = 2.1 s, the first refresh past the limit.
  advance(100ms);
  refresh();
  // The second refresh finds the meeting already announced and must add nothing.
  refresh();
  EXPECT_EQ(out_.take(), (std::vector<std::string>{"detected:Zoom", "show"}));
}

TEST_F(RefreshTest, WithdrawalWaitsFifteenSecondsAndForTheRecording) {
  state_->set_running_apps({"Zoom"});
  mic({"Zoom"});
  advance(3s);
  refresh();
  out_.take();
  mic({});
  // This refresh sees the evidence gone at the very instant it ends, so the 14.9 s below are
  // measured from here.
  refresh();
  advance(14900ms);
  refresh();
  EXPECT_TRUE(out_.take().empty());
  // Evidence back within the hold: nothing, and the hold starts again from zero.
  mic({"Zoom"});
  // Three seconds make Zoom count as evidence again. The announcement still stands, so it is not
  // repeated.
  advance(3s);
  refresh();
  mic({});
  refresh();
  advance(14s);
  refresh();
  EXPECT_TRUE(out_.take().empty());
  recording_ = true;
  // 14 + 2 = 16 s without evidence: the hold is over, and only the recording still keeps the
  // meeting.
  advance(2s);
  refresh();
  EXPECT_TRUE(out_.take().empty());
  recording_ = false;
  // The hold ran on during the recording, so the withdrawal comes with the first refresh after it
  // and does not wait another fifteen seconds.
  refresh();
  refresh();
  EXPECT_EQ(out_.take(), (std::vector<std::string>{"withdrawn", "hide"}));
}

TEST_F(RefreshTest, SnoozedAndDismissedLabelsAreNotOfferedNorWithdrawn) {
  state_->set_running_apps({"Zoom"});
  state_->set_snoozed_apps({"Zoom"});
  mic({"Zoom"});
  advance(3s);
  refresh();
  EXPECT_TRUE(out_.take().empty());
  state_->set_snoozed_apps({});
  dismissed_.dismiss("Zoom", clock_.mono);
  // The snooze is lifted, so the dismissal alone keeps Zoom back now.
  refresh();
  EXPECT_TRUE(out_.take().empty());
  advance(601s);  // the dismissal ran out
  mic({"Zoom"});
  advance(3s);
  refresh();
  EXPECT_EQ(out_.take(), (std::vector<std::string>{"detected:Zoom", "show"}));
  // Announced, then snoozed while the meeting lasts: no withdrawal.
  state_->set_snoozed_apps({"Zoom"});
  // Twice the fifteen-second hold, so a withdrawal would have shown by now.
  advance(30s);
  refresh();
  EXPECT_TRUE(out_.take().empty());
}

TEST_F(RefreshTest, DeviceRuleWhenPerAppAudioIsUnknown) {
  // Without per-app audio nobody can say which app records. A running meeting app plus any device
  // in use must do, with a longer wait of more than 5 s.
  state_->per_app_audio_known = false;
  state_->set_running_apps({"Zoom"});
  // The camera alone is enough here; no microphone use is set.
  state_->camera_in_use = true;
  state_->note_device_use(true, clock_.mono);
  advance(5s);  // exactly 5 s does not count
  refresh();
  EXPECT_TRUE(out_.take().empty());
  advance(1s);
  refresh();
  EXPECT_EQ(out_.take(), (std::vector<std::string>{"detected:Zoom", "show"}));
}

TEST_F(RefreshTest, BrowserMeetingsComeFirstAndNeedTheBrowsersMicrophone) {
  state_->set_running_apps({"Zoom", "Chrome"});
  // The label is known from the start, but Chrome is not yet among the microphone users, so the
  // first announcement is Zoom's.
  state_->set_browser_meeting_label("Google Meet");
  mic({"Zoom"});
  advance(3s);
  refresh();
  EXPECT_EQ(out_.take(), (std::vector<std::string>{"detected:Zoom", "show"}));
  // Lets the next refresh announce again without going through a withdrawal first.
  state_->announced = false;
  mic({"Zoom", "Chrome"});
  // Zoom has now recorded for 6 s and Chrome for 3 s. Both count, and the browser's meeting goes
  // first.
  advance(3s);
  refresh();
  EXPECT_EQ(out_.take(), (std::vector<std::string>{"detected:Google Meet", "show"}));
}

TEST_F(RefreshTest, DetectionSwitchedOffWithdrawsOnce) {
  state_->set_running_apps({"Zoom"});
  mic({"Zoom"});
  advance(3s);
  refresh();
  out_.take();
  // Zoom is still recording: switching off overrides the evidence and does not wait for the hold.
  state_->enabled = false;
  refresh();
  refresh();
  EXPECT_EQ(out_.take(), (std::vector<std::string>{"withdrawn", "hide"}));
}

TEST_F(RefreshTest, ExtensionStatusFilesFreshnessAndOrder) {
  state_->set_running_apps({"Firefox"});
  // The browser's microphone use is settled once, past the 2 s, so only the files decide the cases
  // below. They belong to other browsers than Firefox: a file need not come from the browser that
  // records.
  mic({"Firefox"});
  advance(3s);
  const auto now = clock_.wall;
  // A negative age puts the stamp ahead of the clock. The wall clock stands still in this test, so
  // the ages are exact to the millisecond.
  auto write = [&](tl::app::Browser b, std::optional<std::string> label, std::chrono::milliseconds age) {
    mt::write_extension_status_file(support_.path(), b, label, now - age);
  };
  struct Case {
    std::string what;
    std::function<void()> files;
    // Empty means that the refresh must make no output call at all.
    std::optional<std::string> announced;
  };
  const std::vector<Case> cases = {
      {"90,001 ms old chrome, fresh edge", [&] {
         // One millisecond over the limit of 90,000, so Chrome's file is passed over and Edge's is
         // used.
         write(tl::app::Browser::chrome, "Google Meet", 90001ms);
         write(tl::app::Browser::edge, "Teams (Web)", 1000ms);
       }, "Teams (Web)"},
      {"exactly 90,000 ms is fresh", [&] { write(tl::app::Browser::chrome, "Google Meet", 90000ms); }, "Google Meet"},
      {"slightly ahead of the clock is fresh", [&] { write(tl::app::Browser::chromium, "Jitsi", -5000ms); }, "Jitsi"},
      {"far in the future is stale", [&] { write(tl::app::Browser::chromium, "Jitsi", -3600000ms); }, std::nullopt},
      {"null label", [&] { write(tl::app::Browser::chrome, std::nullopt, 0ms); }, std::nullopt},
      {"no updated_at_ms", [&] {
         // Written by hand, since the regular writer puts a stamp into each file.
         talvora_test::write_file(mt::meeting_extension_status_path(support_.path(), tl::app::Browser::chrome),
                                  R"({"label":"Whereby"})");
       }, std::nullopt},
      {"no label key", [&] {
         talvora_test::write_file(mt::meeting_extension_status_path(support_.path(), tl::app::Browser::chrome),
                                  R"({"updated_at_ms":1800000000000})");
       }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Files and the announced flag are cleared for each case; otherwise an older file could supply
    // the label, or a standing announcement could hide a new one.
    for (const auto& e : std::filesystem::directory_iterator(support_.path())) std::filesystem::remove(e.path());
    state_->announced = false;
    c.files();
    refresh();
    auto calls = out_.take();
    if (c.announced) {
      EXPECT_EQ(calls, (std::vector<std::string>{"detected:" + *c.announced, "show"})) << c.what;
    } else {
      // A browser that records is no meeting by itself; a label has to come from somewhere.
      EXPECT_TRUE(calls.empty()) << c.what;
    }
  }
}

TEST(StatusFiles, WrittenAtomicallyPrivateAndReadBack) {
  talvora_test::TempDir dir;
  // The folder does not exist yet, so the writer has to create it, and with owner-only access.
  const auto support = dir / "support";
  mt::write_extension_status_file(support, tl::app::Browser::firefox, std::string("a \"quoted\" \\ label"),
                                  tl::util::from_unix_ms(1234));
  const auto path = support / "meeting-extension-firefox.json";
  // Compared byte for byte: the label comes first, its quotes and backslash are escaped, and the
  // stamp is in milliseconds.
  EXPECT_EQ(talvora_test::read_file(path), R"({"label":"a \"quoted\" \\ label","updated_at_ms":1234})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(support.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The temporary file beside the target must not be left behind.
  EXPECT_FALSE(std::filesystem::exists(support / "meeting-extension-firefox.json.tmp"));
  EXPECT_EQ(mt::parse_status(talvora_test::read_file(path))->label, "a \"quoted\" \\ label");
  mt::write_extension_status_file(support, tl::app::Browser::firefox, std::nullopt, tl::util::from_unix_ms(5));
  // No meeting is written as an explicit null over the old content; the file itself stays.
  EXPECT_EQ(talvora_test::read_file(path), R"({"label":null,"updated_at_ms":5})");

  // A plain file where the folder should be: nothing is written, nothing fails.
  talvora_test::write_file(dir / "blocked", "x");
  mt::write_extension_status_file(dir / "blocked", tl::app::Browser::chrome, std::string("Jitsi"), tl::util::system_now());
  // A path that runs through a plain file counts as not existing, so this check does not throw.
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked" / "meeting-extension-chrome.json"));
}

// One rule for writer and reader: a folder another user owns is neither written nor read; our own
// folder open to others (a lenient umask) is closed to owner-only by either side and then used; a
// status file that is not ours alone is never evidence.
TEST(StatusFiles, AFolderOthersOwnIsNeitherWrittenNorReadAndOursIsClosed) {
  talvora_test::TempDir dir;
  const auto support = dir / "support";
  std::filesystem::create_directories(support);
  // Giving a folder to another user needs root, so the test stops here without it.
  ASSERT_EQ(::chown(support.c_str(), 65534, 65534), 0);
  mt::write_extension_status_file(support, tl::app::Browser::chrome, std::string("Jitsi"), tl::util::system_now());
  // Root could write into the folder regardless, so the missing file shows the writer's own
  // ownership check and not a refusal by the system.
  EXPECT_FALSE(std::filesystem::exists(support / "meeting-extension-chrome.json"));
  // Planted by the other user: never taken as evidence.
  talvora_test::write_file(support / "meeting-extension-chrome.json",
                           mt::status_json({std::string("Jitsi"), static_cast<std::uint64_t>(tl::util::now_ms())}));
  // The label and the stamp are good, so the folder's owner is the reason for the refusal.
  EXPECT_FALSE(mt::extension_meeting_label(support, tl::util::system_now()));
  ASSERT_EQ(::chown(support.c_str(), ::geteuid(), ::getegid()), 0);
  const auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(support.c_str(), &st), 0);
    // Keeps the permission bits only, without the file type.
    return st.st_mode & 0777;
  };
  // The reader closes our folder and reads what we wrote.
  ::chmod(support.c_str(), 0775);
  // The file planted above was created by this process and is therefore ours; only the folder was
  // foreign. With the folder back, the same content counts.
  EXPECT_EQ(mt::extension_meeting_label(support, tl::util::system_now()), "Jitsi");
  EXPECT_EQ(mode(), 0700u);
  // The writer closes it the same way before it writes.
  ::chmod(support.c_str(), 0777);
  mt::write_extension_status_file(support, tl::app::Browser::chrome, std::string("Meet"), tl::util::system_now());
  EXPECT_EQ(mode(), 0700u);
  EXPECT_EQ(mt::extension_meeting_label(support, tl::util::system_now()), "Meet");
  // A file another user put there, or one others could rewrite, is ignored.
  const auto file = support / "meeting-extension-chrome.json";
  // The folder is ours and closed at this point, so this tests the file's owner alone.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(mt::extension_meeting_label(support, tl::util::system_now()));
  // The owner is put back before the mode is changed, so that the next refusal rests on the mode
  // alone.
  ASSERT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0);
  ::chmod(file.c_str(), 0666);
  EXPECT_FALSE(mt::extension_meeting_label(support, tl::util::system_now()));
  ::chmod(file.c_str(), 0600);
  // The same content is accepted once owner and mode are right, so the refusals above were not a
  // matter of age.
  EXPECT_EQ(mt::extension_meeting_label(support, tl::util::system_now()), "Meet");
}

TEST(MeetingUrls, ClassifiedByOrderedSubstringRules) {
  // The address is searched as text and not taken apart, which is why a Meet link inside another
  // site's query still counts. Exclusions work the same way: "/new" also rules out "/newsroom-x".
  // Landing pages and a bare zoom.us host give no label.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://meet.google.com/abc-defg-hij", "Google Meet"},
      {"HTTPS://MEET.GOOGLE.COM/ABC-DEFG-HIJ", "Google Meet"},
      {"https://meet.google.com/landing", std::nullopt},
      {"https://meet.google.com/new", std::nullopt},
      {"https://meet.google.com/newsroom-x", std::nullopt},
      {"https://meet.google.com/abc/meet/x", "Google Meet"},
      {"https://us02web.zoom.us/j/123", "Zoom (Web)"},
      {"https://us02web.zoom.us/wc/123/join", "Zoom (Web)"},
      {"https://zoom.us/j/123", std::nullopt},
      {"https://teams.microsoft.com/l/channel", std::nullopt},
      {"https://teams.microsoft.com/v2/meet/123", "Teams (Web)"},
      {"https://teams.live.com/meet/9", "Teams (Web)"},
      {"https://whereby.com/room/x", "Whereby"},
      {"https://app.whereby.com/x", "Whereby"},
      {"https://meet.jit.si/", std::nullopt},
      {"https://meet.jit.si/SomeRoom", "Jitsi"},
      {"https://acme.webex.com/home", std::nullopt},
      {"https://acme.webex.com/meet/ann", "Webex (Web)"},
      {"https://acme.webex.com/webappng/sites/x", "Webex (Web)"},
      {"https://around.co/r/team", "Around"},
      {"https://example.com/?next=https://meet.google.com/abc-defg-hij", "Google Meet"},
      {"", std::nullopt},
  };
  for (const auto& [url, label] : cases) {
    auto got = mt::classify_meeting_url(url);
    // The label is copied into a string so that both sides have the same optional type.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, label) << url;
  }
}

class TabSource final : public mt::TabAddressSource {
 public:
  std::vector<std::string> active_tab_urls() override {
    // Counts the questions, so a test can tell a pass that asked and found nothing from one that
    // never asked.
    ++asked;
    return urls;
  }
  std::vector<std::string> urls;
  int asked = 0;
};

TEST(BrowserTabWatcher, AsksOnlyWithABrowserInFrontAndLetsALabelAgeOut) {
  FakeClocks clock;
  auto state = std::make_shared<mt::DetectionState>(clock.clocks());
  auto source = std::make_shared<TabSource>();
  mt::BrowserTabWatcher watcher(state, source);
  // The ordinary page is skipped and the first meeting wins, so Jitsi further down is not used.
  source->urls = {"https://example.com/", "https://meet.google.com/abc-defg-hij", "https://meet.jit.si/Room"};
  watcher.pass();
  // No browser has been reported in front, so the pass leaves the source alone.
  EXPECT_EQ(source->asked, 0);
  watcher.set_browser_frontmost(true);
  watcher.pass();
  EXPECT_EQ(state->browser_meeting_label(), "Google Meet");
  watcher.set_browser_frontmost(false);
  // The label was set at 0 s and is still kept at 89 s, though the browser is no longer in front.
  clock.mono += 89s;
  watcher.pass();
  EXPECT_EQ(state->browser_meeting_label(), "Google Meet");
  // At exactly 90 s the label goes, unlike a status file, which is still fresh at 90,000 ms.
  clock.mono += 1s;
  watcher.pass();
  EXPECT_FALSE(state->browser_meeting_label());
  // Four passes so far, and only the one with a browser in front asked.
  EXPECT_EQ(source->asked, 1);
  // In front again, on an ordinary page: cleared at once.
  state->set_browser_meeting_label("Jitsi");
  // The source does answer this time and names no meeting, so the label is dropped without waiting
  // for its age.
  source->urls = {"https://example.com/"};
  watcher.set_browser_frontmost(true);
  watcher.pass();
  EXPECT_FALSE(state->browser_meeting_label());
  // This platform's own source answers nothing.
  EXPECT_TRUE(mt::make_tab_address_source()->active_tab_urls().empty());
}

class DeviceTickTest : public ::testing::Test {
 protected:
  DeviceTickTest()
      : state_(std::make_shared<mt::DetectionState>(clock_.clocks())),
        probe_(std::make_shared<tl::platform::FakeMeetingProbe>()),
        output_(std::make_shared<RecordingOutput>()),
        detection_(state_, probe_, output_, {}) {}
  // The order of these members matters: the state needs the clock, and the detection takes the
  // state, the probe and the output.
  FakeClocks clock_;
  std::shared_ptr<mt::DetectionState> state_;
  std::shared_ptr<tl::platform::FakeMeetingProbe> probe_;
  std::shared_ptr<RecordingOutput> output_;
  mt::MeetingDetection detection_;
};

TEST_F(DeviceTickTest, MicrophoneUsersAreAttributedByPidParentOrInstallFolder) {
  // Each entry gives the pid, the parent's pid, the name and the path. The parent 99 of process 12
  // is not in the list, so that helper can only be matched by its folder.
  probe_->set_processes({{10, 1, "chrome", "/opt/google/chrome/chrome"},
                         {11, 10, "chrome_crashpad", "/opt/google/chrome/chrome_crashpad"},
                         {12, 99, "chrome-helper", "/opt/google/chrome/helper"},
                         {20, 1, "zoom", "/usr/bin/zoom"},
                         {30, 1, "arecord", "/usr/bin/arecord"},
                         {40, 1, "teams", "/usr/share/teams/teams"},
                         {41, 1, "teams-for-linux", "/opt/teams-for-linux/teams-for-linux"}});
  detection_.scan_processes();
  // Helpers and arecord add no label of their own, and the two Teams programs share one.
  EXPECT_EQ(state_->running_apps(), (std::set<std::string>{"Chrome", "Microsoft Teams", "Zoom"}));
  struct Case {
    std::string what;
    std::vector<AudioInput> inputs;
    std::set<std::string> users;
    // Kept apart from users, because a program that is no meeting app still has the microphone in
    // use: arecord gives true with no label.
    bool mic;
  };
  const std::vector<Case> cases = {
      {"nothing records", {}, {}, false},
      {"the app itself", {{20, "zoom", false}}, {"Zoom"}, true},
      {"a child by its parent", {{11, "chrome_crashpad", false}}, {"Chrome"}, true},
      {"a helper by its install folder", {{12, "helper", false}}, {"Chrome"}, true},
      {"a program in a shared bin folder is not Zoom's", {{30, "arecord", false}}, {}, true},
      {"a monitor recording is no microphone", {{20, "zoom", true}}, {}, false},
      {"both Teams apps are one label", {{40, "teams", false}, {41, "teams-for-linux", false}}, {"Microsoft Teams"}, true},
  };
  for (const auto& c : cases) {
    probe_->set_audio_inputs(c.inputs);
    detection_.detect_apps_using_mic_or_camera();
    std::set<std::string> users;
    // The users are replaced by each call, so no case inherits labels from the one before.
    for (const auto& [label, since] : state_->mic_apps_since()) users.insert(label);
    EXPECT_EQ(users, c.users) << c.what;
    EXPECT_EQ(state_->mic_in_use.load(), c.mic) << c.what;
  }
}

TEST_F(DeviceTickTest, AMicUserKeepsItsFirstInstantUntilAMissedTick) {
  probe_->set_processes({{20, 1, "zoom", "/usr/bin/zoom"}});
  detection_.scan_processes();
  probe_->set_audio_inputs(std::vector<AudioInput>{{20, "zoom", false}});
  detection_.detect_apps_using_mic_or_camera();
  const auto first = state_->mic_apps_since().at("Zoom");
  clock_.mono += 500ms;
  detection_.detect_apps_using_mic_or_camera();
  // The start must not move with each tick, or the use would never grow past two seconds.
  EXPECT_EQ(state_->mic_apps_since().at("Zoom"), first);
  EXPECT_EQ(state_->device_in_use_since(), first);
  // One tick without the recording is enough to forget the start; a later use counts from zero.
  probe_->set_audio_inputs(std::vector<AudioInput>{});
  detection_.detect_apps_using_mic_or_camera();
  EXPECT_TRUE(state_->mic_apps_since().empty());
  EXPECT_FALSE(state_->device_in_use_since());
  // The camera alone is device use but no microphone.
  probe_->set_camera(true);
  detection_.detect_apps_using_mic_or_camera();
  EXPECT_TRUE(state_->camera_in_use.load());
  EXPECT_FALSE(state_->mic_in_use.load());
  EXPECT_TRUE(state_->device_in_use_since());
}

TEST_F(DeviceTickTest, ProcessesAreScannedAtMostEveryTwoSecondsAndTheLastQuitWithdrawsAtOnce) {
  probe_->set_processes({{20, 1, "zoom", "/usr/bin/zoom"}});
  probe_->set_audio_inputs(std::vector<AudioInput>{{20, "zoom", false}});
  // Ticks fall at 0, 0.5 and so on up to 3.5 s. Scans are due at 0 and 2 s, which makes two, and
  // Zoom passes its two seconds at the 2.5 s tick.
  for (int i = 0; i < 8; ++i) {
    detection_.tick();
    clock_.mono += 500ms;
  }
  EXPECT_EQ(probe_->process_scans(), 2);
  EXPECT_EQ(output_->take(), (std::vector<std::string>{"detected:Zoom", "show"}));
  // Zoom quits during a recording: withdrawn at once, without the hold.
  probe_->set_processes({});
  probe_->set_audio_inputs(std::vector<AudioInput>{});
  // The clock stands at 4 s, two seconds after the last scan, so this tick scans again and finds
  // Zoom gone.
  detection_.tick();
  EXPECT_EQ(output_->take(), (std::vector<std::string>{"withdrawn", "hide"}));
}

TEST_F(DeviceTickTest, ActiveMeetingPidPrefersTheActiveWindowThenNativeApps) {
  EXPECT_FALSE(detection_.active_meeting_pid());
  probe_->set_processes({{10, 1, "chrome", "/opt/google/chrome/chrome"}, {20, 1, "zoom", "/usr/bin/zoom"}});
  detection_.scan_processes();
  // Chrome is listed first, but with no active window the native app is preferred.
  EXPECT_EQ(detection_.active_meeting_pid(), 20);
  probe_->set_active_window_pid(10);
  // The active window is looked up for each question, so no new scan is needed here.
  EXPECT_EQ(detection_.active_meeting_pid(), 10);
  // A browser in front starts the tab watcher; a native app does not.
  detection_.scan_processes();
  // The front browser, by contrast, is passed to the watcher during a scan, hence the scans before
  // these checks.
  EXPECT_TRUE(detection_.browser_watcher().browser_frontmost());
  probe_->set_active_window_pid(20);
  detection_.scan_processes();
  EXPECT_FALSE(detection_.browser_watcher().browser_frontmost());
}

}  // namespace
}  // namespace meeting_test
