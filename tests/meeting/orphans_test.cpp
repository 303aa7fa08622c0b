// The orphan recording sweep over a real recordings folder and library.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "capture/orphans.hpp"
#include "meeting/meeting_fixture.hpp"
#include "meeting_ingest/capture_slot.hpp"
#include "support/test_support.hpp"

namespace meeting_test {
namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Mono 16-bit PCM with `byte_rate` bytes a second (16 kHz by default).
std::string wav_bytes(std::size_t data_bytes, std::uint32_t byte_rate = 32000) {
  auto le = [](std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string s = "RIFF";
  le(s, static_cast<std::uint32_t>(36 + data_bytes), 4);
  s += "WAVEfmt ";
  le(s, 16, 4);
  le(s, 1, 2);
  le(s, 1, 2);
  le(s, byte_rate / 2, 4);
  le(s, byte_rate, 4);
  le(s, 2, 2);
  le(s, 16, 2);
  s += "data";
  le(s, static_cast<std::uint32_t>(data_bytes), 4);
  s.append(data_bytes, '\0');
  return s;
}

class OrphanSweepTest : public MeetingFixture {
 protected:
  fs::path recordings() { return state().data_dir / "recordings"; }
  fs::path put(std::string_view recording, std::string_view name, const std::string& bytes,
               std::optional<tl::util::SystemTime> modified = std::nullopt) {
    auto dir = recordings() / std::string(recording);
    fs::create_directories(dir);
    auto p = dir / std::string(name);
    talvora_test::write_file(p, bytes);
    if (modified) fs::last_write_time(p, std::chrono::file_clock::from_sys(*modified));
    return p;
  }
  std::vector<std::string> scan_ids(std::optional<std::string> active = std::nullopt) {
    std::vector<std::string> ids;
    for (const auto& o : tl::capture::scan_orphan_recordings(*state().db, recordings(), active)) {
      ids.push_back(o.recording_id + "/" + o.media_path.filename().string());
    }
    return ids;
  }
};

TEST_F(OrphanSweepTest, ScanChoosesMediaAndThresholds) {
  EXPECT_TRUE(scan_ids().empty());  // no recordings folder yet
  const auto base = tl::util::system_now() - 10h;
  put("wav44", "recording.wav", std::string(44, 'x'), base);
  put("wav45", "recording.wav", std::string(45, 'x'), base + 1s);
  put("mov2048", "recording.mov", std::string(2048, 'x'), base + 2s);
  put("mov2049", "recording.mov", std::string(2049, 'x'), base + 3s);
  put("mp4", "recording.mp4", std::string(3000, 'x'), base + 4s);
  put("smallwav", "recording.wav", std::string(10, 'x'), base + 5s);
  put("smallwav", "recording.mov", std::string(5000, 'x'), base + 5s);
  put("both", "recording.wav", std::string(500, 'x'), base + 6s);
  put("both", "recording.mov", std::string(5000, 'x'), base + 6s);
  put("active", "recording.wav", std::string(5000, 'x'), base + 7s);
  put("other", "notes.txt", std::string(5000, 'x'), base + 8s);
  talvora_test::write_file(recordings() / "recording.wav", std::string(5000, 'x'));
  auto taken = put("taken", "recording.wav", std::string(5000, 'x'), base + 9s);
  auto copied = put("copied", "recording.wav", std::string(5000, 'x'), base + 10s);
  exec(fmt::format("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, "
                   "status, created_at, updated_at) VALUES ('j1', 'a', '{}', 'en', 0, 0, 'done', 1, 1)",
                   taken.string()));
  exec(fmt::format("INSERT INTO jobs (id, name, original_path, local_copy_path, language, diarization_enabled, "
                   "max_speakers, status, created_at, updated_at) "
                   "VALUES ('j2', 'b', '/elsewhere.wav', '{}', 'en', 0, 0, 'done', 1, 1)",
                   copied.string()));

  EXPECT_EQ(scan_ids("active"), (std::vector<std::string>{"wav45/recording.wav", "mov2049/recording.mov",
                                                           "mp4/recording.mp4", "both/recording.wav"}));
}

TEST_F(OrphanSweepTest, OldestFirstStartingWhenTheRecordingBegan) {
  const auto ten_past = tl::util::system_now() - 2h;
  put("late", "recording.wav", wav_bytes(32000 * 60), ten_past);                 // 10:05, one minute long
  put("early", "recording.wav", wav_bytes(100), ten_past - 25min);              // 09:40
  put("long", "recording.wav", wav_bytes(100 * 40 * 60, 100), ten_past + 5min);  // ends last, started first
  auto orphans = tl::capture::scan_orphan_recordings(*state().db, recordings(), std::nullopt);
  ASSERT_EQ(orphans.size(), 3u);
  EXPECT_EQ(orphans[0].recording_id, "long");
  EXPECT_EQ(orphans[1].recording_id, "early");
  EXPECT_EQ(orphans[2].recording_id, "late");
  // The modification time ends the recording: the start lies its length before it.
  const auto late_start = std::chrono::floor<std::chrono::seconds>(orphans[2].started_at);
  EXPECT_EQ(late_start, std::chrono::floor<std::chrono::seconds>(ten_past - 60s));
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(orphans[0].started_at),
            std::chrono::floor<std::chrono::seconds>(ten_past + 5min - 40min));
}

TEST_F(OrphanSweepTest, SweepIngestsEachOrphanOnceAndLeavesMediaAlone) {
  put("rec-a", "recording.wav", wav_bytes(32000), tl::util::system_now() - 1h);
  put("rec-empty", "recording.wav", wav_bytes(0));
  tl::capture::sweep_orphan_recordings(state());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(text("SELECT origin FROM jobs"), "meeting");
  EXPECT_EQ(text("SELECT status FROM jobs"), "queued");
  EXPECT_TRUE(fs::exists(recordings() / "rec-a" / "recording.wav"));
  EXPECT_TRUE(fs::exists(recordings() / "rec-empty" / "recording.wav"));
  tl::capture::sweep_orphan_recordings(state());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
}

TEST_F(OrphanSweepTest, RecordingThatStartsDuringTheSweepIsNotHandedOver) {
  put("rec-a", "recording.wav", wav_bytes(32000), tl::util::system_now() - 2h);
  put("rec-b", "recording.wav", wav_bytes(32000), tl::util::system_now() - 1h);
  // Nothing records when the sweep asks first; by the time it reaches rec-b, rec-b is recording.
  auto asked = std::make_shared<std::atomic<int>>(0);
  state().capture_slot->connect([asked]() -> std::optional<std::string> {
    if (asked->fetch_add(1) == 0) return std::nullopt;
    return "rec-b";
  });
  tl::capture::sweep_orphan_recordings(state());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_NE(text("SELECT original_path FROM jobs")->find("rec-a"), std::string::npos);
}

TEST(CaptureSlot, AnswersNoRecordingUntilConnected) {
  tl::meeting_ingest::CaptureSlot slot;
  EXPECT_FALSE(slot.recording_in_progress());
  slot.connect([] { return std::optional<std::string>("rec-1"); });
  EXPECT_EQ(slot.active_recording_id(), "rec-1");
  slot.connect({});
  EXPECT_FALSE(slot.active_recording_id());
}

}  // namespace
}  // namespace meeting_test
