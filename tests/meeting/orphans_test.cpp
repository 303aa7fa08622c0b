// The orphan recording sweep over a real recordings folder and library.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>

#include <atomic>
#include <future>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "app/event_sink.hpp"
#include "capture/capture_state.hpp"
#include "capture/orphans.hpp"
#include "capture/recording_apps.hpp"
#include "platform/fake/fake_notifier.hpp"
#include "meeting/meeting_fixture.hpp"
#include "meeting_ingest/capture_slot.hpp"
#include "meeting_ingest/ingest.hpp"
#include "startup/headless.hpp"
#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include <thread>
#include "support/test_support.hpp"
#include "util/user_file.hpp"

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

// A video recording cut off by a crash holds only fragments behind an empty index, which the
// window's player takes for a movie as long as the first fragment: it is copied whole before it is
// taken in, in its place.
TEST_F(OrphanSweepTest, ARecoveredMovieIsTakenInWhole) {
  const auto dir = recordings() / "rec-movie";
  fs::create_directories(dir);
  const auto movie = dir / "recording.mov";
  ASSERT_TRUE(talvora_test::write_fragmented_movie(movie));
  const auto before = talvora_test::top_level_boxes(movie);
  ASSERT_NE(std::find(before.begin(), before.end(), "moof"), before.end());

  tl::capture::sweep_orphan_recordings(state());
  EXPECT_EQ(text("SELECT original_path FROM jobs"), movie.string());
  EXPECT_TRUE(talvora_test::movie_is_whole(movie))
      << fmt::format("{}", fmt::join(talvora_test::top_level_boxes(movie), " "));
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_FALSE(talvora_offline_lib::util::is_temp_name(entry.path().filename().string())) << entry.path();
}

// A movie already taken in whose whole copy did not finish at its stop (a quit cut it) is copied
// whole by the next start's sweep, in its place, and not taken in again.
TEST_F(OrphanSweepTest, AJobsMovieLeftInFragmentsIsMadeWholeAtTheNextStart) {
  const auto dir = recordings() / "rec-cut";
  fs::create_directories(dir);
  const auto movie = dir / "recording.mov";
  ASSERT_TRUE(talvora_test::write_fragmented_movie(movie));
  exec(fmt::format("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, status, "
                   "created_at, updated_at) VALUES ('j1', 'a', '{}', 'en', 0, 0, 'done', 1, 1)",
                   movie.string()));
  tl::capture::sweep_orphan_recordings(state());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_TRUE(talvora_test::movie_is_whole(movie))
      << fmt::format("{}", fmt::join(talvora_test::top_level_boxes(movie), " "));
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

// A header a crash left behind its samples is brought in line with the file; another program's
// chunk after the samples of a finished recording stays a chunk and is not counted as audio.
TEST_F(OrphanSweepTest, RepairsAStaleHeaderButNotTheChunksAfterTheData) {
  auto le32 = [](std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  std::string stale = wav_bytes(64000);
  stale.replace(4, 4, le32(36 + 32000));
  stale.replace(40, 4, le32(32000));
  std::string tagged = wav_bytes(64000);
  tagged.replace(4, 4, le32(0));
  tagged += "LIST" + le32(8) + "INFOabcd";
  const auto cut_off = put("rec-cut", "recording.wav", stale, tl::util::system_now() - 2h);
  const auto with_list = put("rec-list", "recording.wav", tagged, tl::util::system_now() - 1h);
  tl::capture::sweep_orphan_recordings(state());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 2);
  auto header = [](const fs::path& p) {
    std::string b = talvora_test::read_file(p);
    auto at = [&](std::size_t i) {
      return std::uint32_t(static_cast<unsigned char>(b[i])) | std::uint32_t(static_cast<unsigned char>(b[i + 1])) << 8 |
             std::uint32_t(static_cast<unsigned char>(b[i + 2])) << 16 | std::uint32_t(static_cast<unsigned char>(b[i + 3])) << 24;
    };
    return std::pair{at(40), at(4)};
  };
  EXPECT_EQ(header(cut_off), (std::pair<std::uint32_t, std::uint32_t>{64000, 36 + 64000}));
  EXPECT_EQ(header(with_list), (std::pair<std::uint32_t, std::uint32_t>{64000, 36 + 64000 + 16}));
}

// A recording the application died in keeps the name of the application it was made for, its video
// pipe's folder goes (not the one of the recording now running, nor one of another data folder), and
// the user is told that it was taken in.
TEST_F(OrphanSweepTest, ARecoveredRecordingKeepsItsApplicationAndTheUserIsTold) {
  const auto media = put("rec-v", "recording.wav", wav_bytes(32000), tl::util::system_now() - 1h);
  ASSERT_TRUE(tl::capture::write_recording_apps(media, {"Zoom"}));
  put("rec-active", "recording.wav", wav_bytes(32000));
  talvora_test::TempDir temp;
  state().capture->deps().temp_dir = temp.path();
  for (const char* id : {"rec-v", "rec-active", "rec-elsewhere"}) {
    const auto dir = temp.path() / (std::string("talvora-video-") + id);
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "audio.fifo").c_str(), 0600), 0);
  }
  state().capture_slot->connect([]() -> std::optional<std::string> { return "rec-active"; });
  auto notifier = std::make_shared<tl::platform::FakeNotifier>();
  state().notifier = notifier;

  tl::capture::sweep_orphan_recordings(state());
  ASSERT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_NE(text("SELECT name FROM jobs")->find(" - Meeting - Zoom"), std::string::npos) << *text("SELECT name FROM jobs");
  EXPECT_FALSE(fs::exists(temp.path() / "talvora-video-rec-v"));
  EXPECT_TRUE(fs::exists(temp.path() / "talvora-video-rec-active" / "audio.fifo"));
  EXPECT_TRUE(fs::exists(temp.path() / "talvora-video-rec-elsewhere" / "audio.fifo"));
  ASSERT_EQ(notifier->shown().size(), 1u);
  EXPECT_EQ(notifier->shown()[0].first, "Recording recovered");
  // The window hears of it whenever it comes to listen, without a notification service too: the
  // notice waits for it, and a signal says so to a window that already listens.
  bool signalled = false;
  for (const auto& e : app_->events().events()) signalled |= e.name == "pending-notices";
  EXPECT_TRUE(signalled);
  EXPECT_EQ(ok("take_pending_notices"),
            Json::array({"A recording that was cut off when Talvora Morvane ended is in your library now."}));
  EXPECT_EQ(ok("take_pending_notices"), Json::array());

  // Nothing more to take in: nothing more to say.
  tl::capture::sweep_orphan_recordings(state());
  EXPECT_EQ(notifier->shown().size(), 1u);
}

// The folder walk needs no database: a scan that finds nothing to look up never waits for the lock.
TEST_F(OrphanSweepTest, TheWalkDoesNotHoldTheDatabase) {
  put("rec-empty", "recording.wav", wav_bytes(0));
  std::future<std::size_t> scan;  // declared first: a failing test releases the lock before waiting
  auto guard = state().db->lock();
  ASSERT_TRUE(guard);
  scan = std::async(std::launch::async, [&] {
    return tl::capture::scan_orphan_recordings(*state().db, recordings(), std::nullopt).size();
  });
  ASSERT_EQ(scan.wait_for(30s), std::future_status::ready);  // a bound against a hang, not a timing
  EXPECT_EQ(scan.get(), 0u);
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

namespace meeting_test {
namespace {

// A recording folder left under `recordings` with its prep link and draft is taken in when the
// application starts: one meeting job named after the prep at the recording's start, with the prep's
// terms and folder and the draft as its notes. A second start adds nothing; an empty WAV stays out.
TEST(OrphanSweepAtStart, TakesInTheRecordingOnceWithItsPrep) {
  talvora_test::TempDir dir;
  const auto data = dir / "data";
  const auto started = std::chrono::floor<std::chrono::seconds>(tl::util::system_now() - 3h);
  {
    tl::startup::HeadlessOptions options;
    options.data_dir = data;
    options.start_background_tasks = false;
    auto app = tl::startup::headless_start(std::move(options));
    ASSERT_TRUE(app) << app.error();
    auto r = app->state().db->with([](tl::db::Conn& c) -> tl::Status {
      TRY(c.execute("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Team', 1, 1)"));
      TRY(c.execute("INSERT INTO meeting_preps (id, title, folder_id, people_json, vocabulary_json, created_at, "
                    "updated_at) VALUES ('p1', 'Budget review', 'f1', '[\"Ana\"]', "
                    "'[{\"term\":\"Kubernetes\",\"source\":\"manual\",\"ticked\":true}]', 1, 1)"));
      TRY(c.execute("INSERT INTO recording_preps (recording_id, prep_id) VALUES ('rec-1', 'p1')"));
      TRY(c.execute("INSERT INTO meeting_note_drafts (recording_id, content_md, created_at, updated_at) "
                    "VALUES ('rec-1', 'draft notes', 1, 1)"));
      return {};
    });
    ASSERT_TRUE(r) << r.error();
  }
  fs::create_directories(data / "recordings" / "rec-1");
  fs::create_directories(data / "recordings" / "rec-empty");
  const auto media = data / "recordings" / "rec-1" / "recording.wav";
  talvora_test::write_file(media, wav_bytes(32000 * 90));  // 90 s
  fs::last_write_time(media, std::chrono::file_clock::from_sys(started + 90s));
  talvora_test::write_file(data / "recordings" / "rec-empty" / "recording.wav", wav_bytes(0));

  const std::string name = tl::meeting_ingest::format_meeting_date(tl::meeting_ingest::to_local(started)) +
                           " - Budget review";
  for (int start = 0; start < 2; ++start) {
    tl::startup::HeadlessOptions options;
    options.data_dir = data;
    auto app = tl::startup::headless_start(std::move(options));
    ASSERT_TRUE(app) << app.error();
    auto query = [&](std::string_view sql) {
      return app->state().db->with([&](tl::db::Conn& c) -> tl::Result<std::optional<std::string>> {
        auto st = TRY(c.prepare(sql));
        if (!TRY(st.step())) return std::optional<std::string>();
        return st.get<std::optional<std::string>>(0);
      });
    };
    // The sweep runs in the background: wait for its job to carry the prep, the ingest's last write.
    for (int i = 0; i < 300 && query("SELECT prep_id FROM jobs")->value_or("").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(*query("SELECT COUNT(*) || '' FROM jobs"), "1");
    EXPECT_EQ(*query("SELECT name FROM jobs"), name);
    EXPECT_EQ(*query("SELECT folder_id FROM jobs"), "f1");
    EXPECT_NE(query("SELECT hotwords_json FROM jobs")->value_or("").find("Kubernetes"), std::string::npos);
    EXPECT_EQ(*query("SELECT content_md FROM meeting_notes"), "draft notes");
    EXPECT_EQ(*query("SELECT origin FROM jobs"), "meeting");
    app->shutdown();
  }
  EXPECT_TRUE(fs::exists(data / "recordings" / "rec-empty" / "recording.wav"));
}

}  // namespace
}  // namespace meeting_test
