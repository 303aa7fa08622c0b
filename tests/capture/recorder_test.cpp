// The recorder loop on scripted chunks: what it writes, when it stops by itself, how it reports a
// failure, and that its end is reported only after the files are complete.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/event_sink.hpp"
#include "capture/audio_chunk.hpp"
#include "capture/recorder.hpp"
#include "capture/wav_writer.hpp"
#include "pipeline/sysvad.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace capture = talvora_offline_lib::capture;
namespace app = talvora_offline_lib::app;
using Json = nlohmann::ordered_json;

namespace {

std::vector<unsigned char> file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

capture::AudioChunk chunk(std::size_t n, float v) { return {std::vector<float>(n, v), std::chrono::steady_clock::now()}; }

struct Rig {
  talvora_test::TempDir tmp;
  std::shared_ptr<app::RecordingEventSink> events = std::make_shared<app::RecordingEventSink>();
  capture::AudioChannel mic = capture::new_audio_channel(64);
  capture::AudioChannel sys = capture::new_audio_channel(64);
  std::shared_ptr<talvora_offline_lib::util::runtime::Notify> stop = std::make_shared<talvora_offline_lib::util::runtime::Notify>();
  std::shared_ptr<capture::DoneSignal> done = std::make_shared<capture::DoneSignal>();
  std::mutex mutex;
  std::vector<std::string> auto_stops;
  std::atomic<std::uint64_t> free_bytes{std::uint64_t{1} << 40};

  // A recorder still running when a test ends early must not outlive what it points at.
  ~Rig() {
    stop->notify_one();
    done->wait_for(std::chrono::seconds(30));
  }

  std::filesystem::path wav() const { return tmp.path() / "recording.wav"; }

  capture::RecorderInputs inputs(bool system) {
    capture::RecorderInputs in;
    in.events = events;
    in.recording_id = "rec-1";
    in.wav_path = wav();
    in.mic = mic.receiver;
    in.system = sys.receiver;
    in.stop = stop;
    in.include_system_audio = system;
    in.started_at = std::chrono::steady_clock::now();
    in.free_bytes = [this](const std::filesystem::path&) { return free_bytes.load(); };
    in.auto_stop = [this](const std::string& id, std::string_view reason) {
      std::lock_guard lock(mutex);
      auto_stops.push_back(id + ":" + std::string(reason));
    };
    in.done = done;
    if (!system) sys.sender.reset();
    return in;
  }

  std::vector<Json> events_of(std::string_view kind) {
    std::vector<Json> out;
    for (const auto& e : events->events()) {
      auto j = Json::parse(e.payload_json);
      if (j.is_object() && j.value("event", "") == kind) out.push_back(j);
    }
    return out;
  }

  // Waits for a state, never for a fixed time; fails the test after a generous limit.
  template <typename F>
  bool eventually(F&& pred) {
    for (int i = 0; i < 3000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

}  // namespace

TEST(Recorder, MicrophoneOnlyIsWrittenUnmixedAndClampedWithoutSideFiles) {
  Rig rig;
  talvora_test::EnvGuard env("TALVORA_CAPTURE_RAW", "1");
  capture::spawn_recorder(rig.inputs(false));
  ASSERT_TRUE(rig.mic.sender.try_send(chunk(1000, 1.5f)));
  ASSERT_TRUE(rig.mic.sender.try_send(chunk(600, -0.25f)));
  rig.stop->notify_one();
  ASSERT_TRUE(rig.done->wait_for(std::chrono::seconds(30)));
  auto b = file_bytes(rig.wav());
  ASSERT_EQ(b.size(), 44u + 3200u);
  EXPECT_EQ(u32_at(b, 40), 3200u);
  EXPECT_EQ(b[44] | b[45] << 8, 32767);
  EXPECT_EQ(static_cast<std::int16_t>(b[44 + 2000] | b[45 + 2000] << 8), static_cast<std::int16_t>(-0.25f * 32767.0f));
  EXPECT_FALSE(std::filesystem::exists(rig.tmp.path() / "recording.raw.wav"));
  EXPECT_FALSE(std::filesystem::exists(rig.tmp.path() / "recording.sysvad.json"));
}

TEST(Recorder, StopMixesEverythingQueuedPaddingTheShorterSide) {
  Rig rig;
  talvora_test::EnvGuard env("TALVORA_CAPTURE_RAW", "1");
  auto in = rig.inputs(true);
  // Queued before the recorder runs: the first turn sees 1600 microphone and 1000 system samples.
  ASSERT_TRUE(rig.mic.sender.try_send(chunk(1600, 0.1f)));
  ASSERT_TRUE(rig.sys.sender.try_send(chunk(1000, 0.2f)));
  rig.stop->notify_one();
  capture::spawn_recorder(std::move(in));
  ASSERT_TRUE(rig.done->wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(file_bytes(rig.wav()).size(), 44u + 3200u);
  auto raw = file_bytes(rig.tmp.path() / "recording.raw.wav");
  ASSERT_EQ(raw.size(), 68u + 1600u * 8u);
  float last_system;
  std::memcpy(&last_system, &raw[68 + 1599 * 8 + 4], 4);
  EXPECT_EQ(last_system, 0.0f);
  auto sidecar = talvora_offline_lib::pipeline::read_sysvad_file(rig.tmp.path() / "recording.sysvad.json");
  ASSERT_TRUE(sidecar) << sidecar.error();
  EXPECT_EQ(sidecar->version, 1u);
}

TEST(Recorder, TicksCarryLevelsAndTheDiskFloorStopsOnce) {
  Rig rig;
  rig.free_bytes = 400ull * 1024 * 1024;
  capture::spawn_recorder(rig.inputs(true));
  std::atomic<bool> feeding{true};
  std::thread producer([&] {
    while (feeding) {
      rig.mic.sender.try_send(chunk(160, 0.3f));
      rig.sys.sender.try_send(chunk(160, 0.1f));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Several disk checks below the floor: one automatic stop.
  EXPECT_TRUE(rig.eventually([&] {
    auto ticks = rig.events_of("recording_tick");
    return ticks.size() >= 3 && ticks.back().contains("free_bytes_remaining") &&
           ticks.back()["elapsed_ms"].get<std::uint64_t>() > 8000;
  }));
  feeding = false;
  producer.join();
  rig.stop->notify_one();
  ASSERT_TRUE(rig.done->wait_for(std::chrono::seconds(30)));
  auto ticks = rig.events_of("recording_tick");
  EXPECT_FALSE(ticks.front().contains("free_bytes_remaining"));
  bool loud = false;
  for (const auto& t : ticks) loud |= t["mic_level"].get<double>() > 0.2 && t["system_level"].get<double>() > 0.05;
  EXPECT_TRUE(loud);
  auto stopped = rig.events_of("recording_auto_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["reason"], "Recording stopped automatically — the disk is nearly full.");
  EXPECT_EQ(rig.auto_stops, std::vector<std::string>{"rec-1:disk full"});
}

TEST(Recorder, HeaderFollowsTheDataWhileRecording) {
  Rig rig;
  capture::spawn_recorder(rig.inputs(false));
  std::atomic<bool> feeding{true};
  std::thread producer([&] {
    while (feeding) {
      rig.mic.sender.try_send(chunk(160, 0.3f));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // A crash now would leave a file whose header already counts most of its samples. The header is
  // brought up to date every 3 s of the recorder's clock, and the samples arrive no faster than
  // real time: before the file holds 8 s of them it has been rewritten at least twice. The bound
  // is on the file's own growth, so a header that is never rewritten fails instead of waiting.
  constexpr std::uint64_t kBound = 44 + 8 * 32000;
  bool followed = false;
  std::uint64_t size = 0;
  for (int i = 0; i < 30000 && !followed && size < kBound && !rig.done->is_set(); ++i) {
    std::error_code ec;
    size = std::filesystem::file_size(rig.wav(), ec);
    if (ec) size = 0;  // not created yet
    std::ifstream f(rig.wav(), std::ios::binary);
    std::vector<unsigned char> head(44);
    if (f.read(reinterpret_cast<char*>(head.data()), 44)) followed = u32_at(head, 40) > 0 && u32_at(head, 4) == u32_at(head, 40) + 36;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  feeding = false;
  producer.join();
  rig.stop->notify_one();
  ASSERT_TRUE(rig.done->wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(followed) << "the header still counted nothing with " << size << " bytes in the file";
}

// The far side's intervals are on disk while the recording runs, as the header is: a process killed
// now leaves a side-car that a recovered job reads. Bounded, as above, by the file's own growth.
TEST(Recorder, SideCarFollowsTheRecording) {
  Rig rig;
  capture::spawn_recorder(rig.inputs(true));
  std::atomic<bool> feeding{true};
  std::thread producer([&] {
    while (feeding) {
      rig.mic.sender.try_send(chunk(160, 0.01f));
      rig.sys.sender.try_send(chunk(160, 0.3f));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto sidecar = rig.tmp.path() / "recording.sysvad.json";
  constexpr std::uint64_t kBound = 44 + 8 * 32000;
  std::size_t intervals = 0;
  std::uint64_t size = 0;
  for (int i = 0; i < 30000 && intervals == 0 && size < kBound && !rig.done->is_set(); ++i) {
    std::error_code ec;
    size = std::filesystem::file_size(rig.wav(), ec);
    if (ec) size = 0;
    if (auto read = talvora_offline_lib::pipeline::read_sysvad_file(sidecar)) intervals = read->intervals.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  feeding = false;
  producer.join();
  rig.stop->notify_one();
  ASSERT_TRUE(rig.done->wait_for(std::chrono::seconds(30)));
  EXPECT_GT(intervals, 0u) << "no far-side interval on disk with " << size << " bytes in the recording";
  // The last one, written at the end, still reads.
  auto last = talvora_offline_lib::pipeline::read_sysvad_file(sidecar);
  ASSERT_TRUE(last) << last.error();
  EXPECT_FALSE(last->intervals.empty());
}

TEST(Recorder, StopsByItselfBeforeTheWavReachesItsLargestSize) {
  Rig rig;
  auto in = rig.inputs(true);
  // A WAV that can hold 1.5 s more than the minute the recorder keeps in hand before the limit.
  in.wav_limit_bytes = 1'920'000 + 48'000;
  capture::spawn_recorder(std::move(in));
  // Two seconds of both sides, twice; each batch is taken by the recorder before the next, and the
  // recorder is stopped only after the second, so the stop it asks for is its own.
  for (int batch = 0; batch < 2; ++batch) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(rig.mic.sender.try_send(chunk(1600, 0.3f)));
      ASSERT_TRUE(rig.sys.sender.try_send(chunk(1600, 0.1f)));
    }
    ASSERT_TRUE(rig.eventually([&] { return rig.mic.receiver->size() == 0 && rig.sys.receiver->size() == 0; }));
  }
  rig.stop->notify_one();
  ASSERT_TRUE(rig.done->wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(rig.auto_stops, std::vector<std::string>{"rec-1:size limit"});
  auto stopped = rig.events_of("recording_auto_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["reason"], std::string(capture::kSizeLimitStop.user_reason));
  // The file kept every sample, short of its limit, and reads whole.
  auto b = file_bytes(rig.wav());
  EXPECT_EQ(b.size(), 44u + 4 * 32000u);
  EXPECT_EQ(u32_at(b, 40), b.size() - 44);
}

TEST(Recorder, AFileThatCannotBeCreatedStopsAndReportsOnce) {
  Rig rig;
  auto in = rig.inputs(false);
  in.wav_path = rig.tmp.path() / "gone" / "recording.wav";
  capture::spawn_recorder(std::move(in));
  ASSERT_TRUE(rig.done->wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(rig.auto_stops, std::vector<std::string>{"rec-1:mixer failed"});
  auto errors = rig.events_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "RECORDER_FAILED");
  EXPECT_NE(errors[0]["message"].get<std::string>().find("create wav"), std::string::npos);
  EXPECT_FALSE(errors[0].contains("job_id"));
  EXPECT_EQ(rig.events_of("recording_auto_stopped").size(), 1u);
}
