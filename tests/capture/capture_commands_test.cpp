// The capture commands through the real command table, over the fake sound system: start, look,
// stop, cancel, the refusals, and what the stop hands over.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "capture/capture_state.hpp"
#include "capture/orphans.hpp"
#include "meeting_ingest/capture_slot.hpp"
#include "platform/fake/fake_audio_system.hpp"
#include "platform/fake/fake_dictation_io.hpp"
#include "platform/fake/fake_keep_awake.hpp"
#include "platform/fake/fake_system_probe.hpp"
#include "support/app_harness.hpp"

namespace capture = talvora_offline_lib::capture;
namespace platform = talvora_offline_lib::platform;
using Json = nlohmann::ordered_json;

namespace {

std::uint32_t u32_at(const std::filesystem::path& p, std::size_t at) {
  std::ifstream f(p, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  unsigned char b[4] = {};
  f.read(reinterpret_cast<char*>(b), 4);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

class CaptureCommands : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .keep_awake = keep_awake_, .audio = audio_,
                           .start_background_tasks = false}));
  }

  std::vector<Json> events_of(std::string_view kind) {
    std::vector<Json> out;
    for (const auto& e : app_->events().events()) {
      auto j = Json::parse(e.payload_json);
      if (j.is_object() && j.value("event", "") == kind) out.push_back(j);
    }
    return out;
  }

  template <typename F>
  bool eventually(F&& pred) {
    for (int i = 0; i < 3000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<platform::FakeAudioSystem> audio_ = std::make_shared<platform::FakeAudioSystem>();
  std::shared_ptr<platform::FakeKeepAwake> keep_awake_ = std::make_shared<platform::FakeKeepAwake>();
};

}  // namespace

TEST_F(CaptureCommands, RecordsBothStreamsAndHandsTheFinishedFileToIngest) {
  std::vector<capture::MeetingIngestRequest> handed;
  std::uint32_t header_at_ingest = 0;
  std::uint64_t size_at_ingest = 0;
  app_->state().capture->set_ingest([&](const capture::MeetingIngestRequest& r) -> talvora_offline_lib::Result<std::string> {
    handed.push_back(r);
    header_at_ingest = u32_at(r.media_path, 40);
    size_at_ingest = std::filesystem::file_size(r.media_path);
    return std::string("job-1");
  });
  EXPECT_EQ(ok("get_active_recording"), Json(nullptr));
  // The machine may sleep again only once the recording's files are complete: when the activity
  // ends, the side-car (the recorder's last file) is there and the header counts every byte.
  std::filesystem::path recording;
  std::vector<std::string> at_end;
  keep_awake_->on_end([&](const std::string& reason) {
    if (recording.empty()) return;
    const bool complete = std::filesystem::exists(recording.parent_path() / "recording.sysvad.json") &&
                          u32_at(recording, 40) + 44 == std::filesystem::file_size(recording);
    at_end.push_back(reason + (complete ? ": complete" : ": unfinished"));
  });
  Json info = ok("start_recording", {{"request", {{"include_system_audio", true}}}});
  recording = info["output_path"].get<std::string>();
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["mic_device"], "Fake Microphone");
  EXPECT_EQ(info["system_audio"], true);
  const std::string id = info["recording_id"];
  EXPECT_EQ(keep_awake_->held(), std::vector<std::string>{"Talvora recording"});
  EXPECT_EQ(error("start_recording", {{"request", Json::object()}}), "a recording is already in progress");
  EXPECT_EQ(ok("get_active_recording")["recording_id"], id);
  // A second of audio with both levels showing.
  ASSERT_TRUE(eventually([&] {
    auto ticks = events_of("recording_tick");
    return !ticks.empty() && ticks.back()["elapsed_ms"].get<int>() > 1000 && ticks.back()["mic_level"].get<double>() > 0.1 &&
           ticks.back()["system_level"].get<double>() > 0.05;
  }));
  Json outcome = ok("stop_recording", {{"meetingApps", {{"apps", {"Zoom"}}, {"recording_id", id}}}});
  EXPECT_EQ(outcome["job_id"], "job-1");
  EXPECT_TRUE(keep_awake_->held().empty());
  EXPECT_EQ(at_end, std::vector<std::string>{"Talvora recording: complete"});
  const std::filesystem::path wav = outcome["output_path"].get<std::string>();
  // Ingest got the finished file: its header counts every byte of it.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].apps, std::vector<std::string>{"Zoom"});
  EXPECT_EQ(size_at_ingest, outcome["bytes_written"].get<std::uint64_t>());
  EXPECT_EQ(header_at_ingest + 44, size_at_ingest);
  const double seconds = (size_at_ingest - 44) / 32000.0;
  EXPECT_NEAR(seconds, outcome["duration_s"].get<double>(), 0.3);
  EXPECT_TRUE(std::filesystem::exists(wav.parent_path() / "recording.sysvad.json"));
  EXPECT_EQ(std::filesystem::status(wav.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto stopped = events_of("recording_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["outcome"], "stopped");
  EXPECT_EQ(error("stop_recording"), "no recording is in progress");
  // The microphone thread notices its stop flag by itself and lets the device go.
  EXPECT_TRUE(eventually([&] { return audio_->open_streams.load() == 0; }));
}

// Readers of the recording slot (the page, meeting detection, the orphan sweep) read what starts
// and stops publish, never the lock a stop holds: here the stop is held inside its last step (the
// keep-awake's end) for as long as the test likes.
TEST_F(CaptureCommands, TheSlotIsReadWithoutTheLockAStopHolds) {
  const std::string id = ok("start_recording", {{"request", Json::object()}})["recording_id"];
  std::mutex m;
  std::condition_variable cv;
  bool in_stop = false, release = false;
  keep_awake_->on_end([&](const std::string&) {
    std::unique_lock lock(m);
    in_stop = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto let_go = [&] {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  };
  auto stop = std::async(std::launch::async, [&] { return call("stop_recording"); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return in_stop; }));
  }
  auto active = std::async(std::launch::async, [&] { return call("get_active_recording"); });
  auto detection = std::async(std::launch::async, [&] { return app_->state().capture_slot->recording_in_progress(); });
  // Generous: the answers must come at all while the stop holds the lock.
  const bool answered = active.wait_for(std::chrono::minutes(1)) == std::future_status::ready &&
                        detection.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  let_go();
  ASSERT_TRUE(answered) << "the slot's readers waited for the stop";
  const bool detection_sees = detection.get();
  // A recording whose stop has begun is no longer in progress.
  EXPECT_EQ(*active.get(), Json(nullptr));
  EXPECT_FALSE(detection_sees);
  const auto stopped = stop.get();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["recording_id"], id);
  EXPECT_EQ(app_->state().capture_slot->active_recording_id(), std::nullopt);
}

// The applications a recording is made for are on disk from its start: a process killed mid-recording
// leaves them beside the WAV (here the folder as it stands is copied, as the kill would leave it), and
// the sweep at the next start names the job after them; the stop at exit, which has no hint, uses them
// too.
TEST_F(CaptureCommands, TheApplicationsOfARecordingSurviveItsProcess) {
  std::vector<capture::MeetingIngestRequest> handed;
  app_->state().capture->set_ingest([&](const capture::MeetingIngestRequest& r) -> talvora_offline_lib::Result<std::string> {
    handed.push_back(r);
    return std::string("job-1");
  });
  Json info = ok("start_recording", {{"request", {{"include_system_audio", true}, {"meeting_apps", {"Zoom"}}}}});
  const std::filesystem::path wav = info["output_path"].get<std::string>();
  ASSERT_TRUE(eventually([&] {
    auto ticks = events_of("recording_tick");
    return !ticks.empty() && ticks.back()["elapsed_ms"].get<int>() > 500;
  }));
  const auto left = wav.parent_path().parent_path() / "left-by-a-killed-process";
  std::filesystem::copy(wav.parent_path(), left);
  capture::sweep_orphan_recordings(app_->state());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE name LIKE '% - Meeting - Zoom' AND original_path LIKE "
                    "'%left-by-a-killed-process%'"),
            1);

  auto outcome = capture::finalize_recording(*app_->state().capture, "exit");
  ASSERT_TRUE(outcome);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].apps, std::vector<std::string>{"Zoom"});
}

TEST_F(CaptureCommands, CancelLeavesNoFolder) {
  Json info = ok("start_recording", {{"request", {{"include_system_audio", true}}}});
  const std::filesystem::path wav = info["output_path"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return !events_of("recording_tick").empty(); }));
  EXPECT_EQ(ok("cancel_recording"), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(wav.parent_path()));
  auto stopped = events_of("recording_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["outcome"], "cancelled");
  EXPECT_FALSE(stopped[0].contains("output_path"));
  EXPECT_EQ(error("cancel_recording"), "no recording is in progress");
  // The cancelled recorder had finished before its folder went: after a whole second recording
  // (stopped only once its own recorder is done) nothing has written into the old folder, and the
  // cancelled recorder reported no failure of its own.
  const std::string second = ok("start_recording", {{"request", {{"include_system_audio", true}}}})["recording_id"];
  ASSERT_TRUE(eventually([&] {
    auto ticks = events_of("recording_tick");
    return std::count_if(ticks.begin(), ticks.end(), [&](const Json& t) { return t["recording_id"] == second; }) >= 2;
  }));
  ok("stop_recording");
  EXPECT_FALSE(std::filesystem::exists(wav.parent_path()));
  EXPECT_TRUE(events_of("error").empty()) << events_of("error").front().dump();
  EXPECT_TRUE(events_of("recording_auto_stopped").empty());
}

TEST_F(CaptureCommands, StartRefusalsLeaveNothingRunning) {
  EXPECT_EQ(error("start_recording", {{"request", {{"mic_device", "fake microphone"}}}}),
            "no microphone device: device 'fake microphone' not found (was it unplugged?)");
  audio_->system_available = false;
  EXPECT_EQ(error("start_recording", {{"request", {{"include_system_audio", true}}}}),
            "system audio capture not available: the default output has no monitor source");
  audio_->system_available = true;
  // A device that opens after the starter gave up is closed again by its own thread.
  app_->state().capture->deps().mic_wait = std::chrono::milliseconds(100);
  audio_->open_delay = std::chrono::milliseconds(400);
  const int opened_before = audio_->opened.load();  // the microphone of the refused system-audio start
  EXPECT_EQ(error("start_recording", {{"request", Json::object()}}), "mic thread init timeout");
  ASSERT_TRUE(eventually([&] { return audio_->opened.load() == opened_before + 1; }));
  EXPECT_TRUE(eventually([&] { return audio_->open_streams.load() == 0; }));
  EXPECT_EQ(ok("get_active_recording"), Json(nullptr));
  EXPECT_TRUE(keep_awake_->held().empty());
  EXPECT_FALSE(capture::recording_active());
}

TEST_F(CaptureCommands, TheMicrophoneHasOneOwner) {
  auto owner = app_->state().capture->deps().mic_owner;
  ASSERT_TRUE(owner->try_claim(capture::MicOwner::Owner::dictation));
  EXPECT_NE(error("start_recording", {{"request", Json::object()}}).find("Voice dictation is active"), std::string::npos);
  owner->release(capture::MicOwner::Owner::dictation);
  ok("start_recording", {{"request", Json::object()}});
  EXPECT_FALSE(owner->try_claim(capture::MicOwner::Owner::dictation));
  ok("stop_recording");
  EXPECT_TRUE(owner->try_claim(capture::MicOwner::Owner::dictation));
}

TEST_F(CaptureCommands, ExitFinalisesARunningRecordingIntoAJob) {
  int ingested = 0;
  app_->state().capture->set_ingest([&](const capture::MeetingIngestRequest&) -> talvora_offline_lib::Result<std::string> {
    ++ingested;
    return std::string("job-exit");
  });
  ok("start_recording", {{"request", Json::object()}});
  ASSERT_TRUE(eventually([&] { return !events_of("recording_tick").empty(); }));
  app_->shutdown();
  EXPECT_EQ(ingested, 1);
  EXPECT_FALSE(capture::recording_active());
}

namespace {

// A gate a test holds a device or the recorder at: the held side reports that it arrived and waits
// until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool held = true, entered = false;
  void pass() {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return !held; });
  }
  void release() {
    std::lock_guard l(m);
    held = false;
    cv.notify_all();
  }
  bool arrived() {
    std::lock_guard l(m);
    return entered;
  }
};

}  // namespace

// Shutdown while a start waits for the microphone, or a stop for the recorder, whose own limits are
// far off here: the command's body ends with the shutdown instead of waiting them out, so shutdown
// finishes, and nothing of the recording runs or is ingested afterwards.
TEST_F(CaptureCommands, AShutdownDuringAStartOrAStopFinishesWithoutWaitingOutTheirLimits) {
  auto& deps = app_->state().capture->deps();
  deps.mic_wait = std::chrono::hours(1);
  deps.recorder_wait = std::chrono::hours(1);
  int ingested = 0;
  app_->state().capture->set_ingest([&](const capture::MeetingIngestRequest&) -> talvora_offline_lib::Result<std::string> {
    ++ingested;
    return std::string("job-late");
  });
  for (const bool in_start : {true, false}) {
    SCOPED_TRACE(in_start ? "the start's microphone wait" : "the stop's recorder wait");
    if (!in_start) {
      // A fresh back end: the first case shut the other down.
      app_->shutdown();
      app_.reset();
      ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data2", .keep_awake = keep_awake_, .audio = audio_,
                             .start_background_tasks = false}));
      app_->state().capture->deps().mic_wait = std::chrono::hours(1);
      app_->state().capture->deps().recorder_wait = std::chrono::hours(1);
      app_->state().capture->set_ingest([&](const capture::MeetingIngestRequest&) -> talvora_offline_lib::Result<std::string> {
        ++ingested;
        return std::string("job-late");
      });
    }
    auto gate = std::make_shared<Gate>();
    std::string command = "start_recording";
    Json payload = {{"request", Json::object()}};
    if (in_start) {
      audio_->set_before_open([gate] { gate->pass(); });
    } else {
      audio_->set_before_open(nullptr);
      app_->state().capture->deps().free_bytes = [gate](const std::filesystem::path&) -> std::uint64_t {
        gate->pass();
        return std::uint64_t{1} << 40;
      };
      ok("start_recording", payload);
      // The recorder is held in its disk check; the stop then waits for it.
      ASSERT_TRUE(eventually([&] { return gate->arrived(); }));
      command = "stop_recording";
      payload = Json::object();
    }
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    ASSERT_TRUE(app_->state().commands->invoke(app_->state(), command, payload.dump(), "",
                                               [answered](talvora_offline_lib::app::CommandResult r) {
                                                 answered->set_value(talvora_test::answer_text(r));
                                               }));
    ASSERT_TRUE(eventually([&] { return gate->arrived(); }));
    if (!in_start) {
      ASSERT_TRUE(eventually([&] { return ok("get_active_recording").is_null(); }));
    }
    auto shut = std::async(std::launch::async, [&] { app_->shutdown(); });
    const bool finished = shut.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    gate->release();  // lets a failing run end too
    shut.wait();
    EXPECT_TRUE(finished) << "shutdown waited for the " << command << " body";
    // Answered by the command's own shutdown answer or by the body's, whichever comes first; both
    // say that shutdown ended the wait.
    const std::string said = answer.get();
    EXPECT_TRUE(said == "command " + command + " stopped: Morvane is shutting down" ||
                said.ends_with(": stopped: Morvane is shutting down") ||
                said.starts_with("stop: stopped: Morvane is shutting down"))
        << said;
    EXPECT_FALSE(capture::recording_active());
    EXPECT_TRUE(eventually([&] { return audio_->open_streams.load() == 0; }));
  }
  audio_->set_before_open(nullptr);
  EXPECT_EQ(ingested, 0);
}

// What a start answers when its caller's limits end while it waits for the microphone.
TEST_F(CaptureCommands, AStartEndedByItsLimitsSaysWhichEndedIt) {
  namespace rt = talvora_offline_lib::util::runtime;
  auto& state = *app_->state().capture;
  state.deps().mic_wait = std::chrono::hours(1);
  struct Case {
    const char* name;
    bool cancel_first;
    rt::Deadline deadline;
    std::string error;
  };
  const Case cases[] = {
      {"shutdown before the start", true, rt::kNoDeadline, "start: stopped: Morvane is shutting down"},
      {"shutdown during the wait", false, rt::kNoDeadline, "mic thread init: stopped: Morvane is shutting down"},
      {"the command's deadline", false, rt::deadline_in(std::chrono::seconds(1)),
       "mic thread init: stopped: the command's deadline passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    audio_->set_before_open([gate] { gate->pass(); });
    rt::CancellationToken token;
    if (c.cancel_first) token.cancel();
    auto started = std::async(std::launch::async, [&] { return capture::start_recording(state, {}, {token, c.deadline}); });
    if (!c.cancel_first && c.deadline == rt::kNoDeadline) {
      ASSERT_TRUE(eventually([&] { return gate->arrived(); }));
      token.cancel();
    }
    const bool ended = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    gate->release();
    auto result = started.get();
    EXPECT_TRUE(ended);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_TRUE(eventually([&] { return audio_->open_streams.load() == 0; }));
  }
  audio_->set_before_open(nullptr);
  EXPECT_FALSE(capture::recording_active());
  EXPECT_TRUE(ok("get_active_recording").is_null());
}

// A recorder held up before it brought the header up to date (here in its disk check, before its
// first checkpoint, with the header's sizes planted at zero as a crash leaves them): the stop measures
// the file as it is, and the header is made to agree with the file before ingest reads it, both by
// the stop command and by the finalize at exit or sleep.
TEST_F(CaptureCommands, AStaleHeaderIsRepairedBeforeIngest) {
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool held = true, entered = false;
    void release() {
      std::lock_guard l(m);
      held = false;
      cv.notify_all();
    }
  };
  std::uint32_t header_at_ingest = 0;
  std::uint64_t size_at_ingest = 0;
  app_->state().capture->set_ingest([&](const capture::MeetingIngestRequest& r) -> talvora_offline_lib::Result<std::string> {
    header_at_ingest = u32_at(r.media_path, 40);
    size_at_ingest = std::filesystem::file_size(r.media_path);
    return std::string("job-1");
  });
  app_->state().capture->deps().recorder_wait = std::chrono::milliseconds(0);
  for (const bool by_command : {true, false}) {
    SCOPED_TRACE(by_command ? "stop_recording" : "finalize_recording");
    auto hold = std::make_shared<Hold>();
    app_->state().capture->deps().free_bytes = [hold](const std::filesystem::path&) -> std::uint64_t {
      std::unique_lock l(hold->m);
      hold->entered = true;
      hold->cv.notify_all();
      hold->cv.wait(l, [&] { return !hold->held; });
      return std::uint64_t{1} << 40;
    };
    header_at_ingest = 0;
    size_at_ingest = 0;
    const std::filesystem::path wav = ok("start_recording", {{"request", Json::object()}})["output_path"].get<std::string>();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(hold->m);
      return hold->entered;
    }));
    {
      std::fstream f(wav, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(4);
      f.write("\0\0\0\0", 4);
      f.seekp(40);
      f.write("\0\0\0\0", 4);
    }
    ASSERT_GT(std::filesystem::file_size(wav), 44u);
    if (by_command) {
      EXPECT_EQ(ok("stop_recording")["job_id"], "job-1");
    } else {
      auto outcome = capture::finalize_recording(*app_->state().capture, "exit");
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->job_id, "job-1");
    }
    hold->release();
    EXPECT_GT(size_at_ingest, 44u);
    EXPECT_EQ(header_at_ingest + 44, size_at_ingest);
  }
}

TEST_F(CaptureCommands, DevicesVolumeAndRouting) {
  audio_->devices.push_back({"A Headset", 16000, 1, 0.1f, 300.0f});
  Json devices = ok("list_input_devices");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["name"], "Fake Microphone");
  EXPECT_EQ(devices[0]["is_default"], true);
  EXPECT_EQ(devices[1]["name"], "A Headset");
  EXPECT_EQ(ok("set_input_volume", {{"device", "A Headset"}, {"level", 1.7}}), Json(nullptr));
  EXPECT_EQ(ok("get_input_volume", {{"device", "A Headset"}}), 1.0);
  ok("set_input_volume", {{"device", nullptr}, {"level", -0.2}});
  EXPECT_EQ(ok("get_input_volume", {{"device", nullptr}}), 0.0);
  EXPECT_EQ(ok("get_mic_device"), Json(nullptr));
  ok("set_mic_device", {{"device", "A Headset"}});
  EXPECT_EQ(ok("get_mic_device"), "A Headset");
  audio_->system.name = "Jabra Evolve";
  EXPECT_EQ(ok("get_audio_routing"), Json({{"output_device_name", "Jabra Evolve"}, {"looks_like_headphones", true}}));
}

// The permission answers come from what the session offers, not from the encoders installed; the
// two commands that take an argument refuse a missing or unknown one.
class CapturePermissions : public talvora_test::CommandHarness {};

TEST_F(CapturePermissions, AnswerFromTheSessionAndRefuseBadArguments) {
  auto probe = std::make_shared<platform::FakeSystemProbe>();
  probe->video_supported = false;  // no H.264 encoder: the screen may still be read
  auto io = std::make_shared<platform::DictationIo>();
  auto keys = std::make_shared<platform::FakeKeys>();
  io->keys = keys;
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .system_probe = probe,
                           .start_background_tasks = false, .dictation_io = io}));

  for (const char* name : {"check_screen_recording_permission", "request_screen_recording_permission"}) {
    probe->screen_permitted = true;
    EXPECT_EQ(ok(name), "granted") << name;
    probe->screen_permitted = false;
    EXPECT_EQ(ok(name), "not_determined") << name;
  }
  EXPECT_EQ(ok("request_microphone_permission"), ok("check_microphone_permission"));
  EXPECT_EQ(ok("check_dictation_accessibility"), "granted");
  keys->is_trusted = false;
  EXPECT_EQ(ok("check_dictation_accessibility"), "not_granted");

  for (const char* kind : {"microphone", "screen_recording", "automation", "accessibility"})
    EXPECT_EQ(ok("settings_deeplink_for", {{"kind", kind}}), "") << kind;
  EXPECT_EQ(ok("check_automation_permission", {{"bundleId", "us.zoom.xos"}}), "not_applicable");
  const std::pair<const char*, Json> refused[] = {
      {"settings_deeplink_for", Json::object()},
      {"settings_deeplink_for", {{"kind", nullptr}}},
      {"settings_deeplink_for", {{"kind", "Microphone"}}},
      {"settings_deeplink_for", {{"kind", "screen-recording"}}},
      {"settings_deeplink_for", {{"kind", 1}}},
      {"check_automation_permission", Json::object()},
      {"check_automation_permission", {{"bundleId", nullptr}}},
      {"check_automation_permission", {{"bundleId", 7}}},
  };
  for (const auto& [name, payload] : refused) {
    const std::string text = error(name, payload);
    EXPECT_NE(text.find(fmt::format("for command `{}`", name)), std::string::npos) << name << " " << payload.dump() << ": " << text;
  }
}

TEST_F(CaptureCommands, LowDiskStopsTheRecordingOnceAndQueuesIt) {
  std::atomic<int> ingested{0};
  app_->state().capture->set_ingest([&](const capture::MeetingIngestRequest&) -> talvora_offline_lib::Result<std::string> {
    ++ingested;
    return std::string("job-disk");
  });
  app_->state().capture->deps().free_bytes = [](const std::filesystem::path&) { return std::uint64_t{100} << 20; };
  ok("start_recording", {{"request", Json::object()}});
  ASSERT_TRUE(eventually([&] { return !app_->events().events().empty() && ingested.load() == 1; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : app_->events().events())
      if (e.name == "meeting-recording-ingested") return true;
    return false;
  }));
  EXPECT_EQ(events_of("recording_auto_stopped").size(), 1u);
  EXPECT_EQ(ok("get_active_recording"), Json(nullptr));
  EXPECT_EQ(ingested.load(), 1);
}
