// The media the editor plays: the MP3 playback copy made by the real ffmpeg, its reuse and
// replacement, and the paths that never reach the playback folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "editing/paragraph_app.hpp"
#include "editing/playback.hpp"
#include "pipeline/after_job.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"
#include "util/runtime/cancellation.hpp"

namespace paragraph_test {
namespace {

namespace fs = std::filesystem;
namespace editing = talvora_offline_lib::editing;
namespace util = talvora_offline_lib::util;

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Waits up to a minute for a background copy to appear.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 600; ++i) {
    if (fs::is_regular_file(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// "codec,format" of the file's first stream as ffprobe reads it.
std::string probe(const fs::path& file) {
  util::ProcessCommand cmd{.program = "ffprobe",
                           .args = {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                    "stream=codec_name:format=format_name", "-of", "csv=p=0", file.string()}};
  auto out = util::run(cmd, {.capture_stdout = true});
  if (!out || !out->status.success()) return "ffprobe failed";
  std::string text = out->stdout_data;
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

class Playback : public EditingApp {
 protected:
  void SetUp() override {
    EditingApp::SetUp();
    fs::create_directories(media_dir());
    fs::copy_file(talvora_test::deps_dir() / "samples" / "jfk.mp3", mp3());
  }
  fs::path media_dir() const { return dir_.path() / "media"; }
  fs::path mp3() const { return media_dir() / "Talk.MP3"; }
  fs::path playback() const { return data_dir() / "playback"; }
  editing::PlaybackContext ctx() const { return {.data_dir = data_dir()}; }
  std::string source(const std::string& job_id) { return ok("playback_source", {{"jobId", job_id}}); }
  fs::path expected_copy(const std::string& job_id) {
    return playback() / editing::playback_copy_name(job_id, mp3().string());
  }
};

TEST(PlaybackNames, Mp3SourcesByExtension) {
  struct Case {
    const char* path;
    bool mp3;
  };
  for (const Case& c : std::vector<Case>{{"/a/talk.mp3", true},
                                         {"/a/Talk.MP3", true},
                                         {"/a/archive.tar.mp3", true},
                                         {"talk.Mp3", true},
                                         {"/a/.mp3", false},
                                         {"/a/talk.mp3.wav", false},
                                         {"/a/talk.wav", false},
                                         {"/a/mp3", false},
                                         {"/a/talk.mp3/..", false},
                                         {"", false}}) {
    EXPECT_EQ(editing::is_mp3_source(c.path), c.mp3) << c.path;
  }
  // The name follows the file's metadata, not only its path.
  talvora_test::TempDir dir;
  talvora_test::write_file(dir / "a.mp3", "abc");
  const std::string first = editing::playback_copy_name("j1", (dir / "a.mp3").string());
  EXPECT_TRUE(std::regex_match(first, std::regex("j1-[0-9a-f]{12}\\.m4a"))) << first;
  talvora_test::write_file(dir / "a.mp3", "abcd");
  EXPECT_NE(editing::playback_copy_name("j1", (dir / "a.mp3").string()), first);
}

TEST_F(Playback, MediaThatIsPlayedAsItIs) {
  const fs::path wav = media_dir() / "talk.wav";
  const fs::path local = media_dir() / "local.wav";
  fs::copy_file(talvora_test::deps_dir() / "samples" / "jfk.wav", wav);
  fs::copy_file(talvora_test::deps_dir() / "samples" / "jfk.wav", local);
  insert_job("wav", wav.string());
  insert_job("both-empty", "");
  insert_job("local-empty", mp3().string());
  exec("UPDATE jobs SET local_copy_path = '' WHERE id = 'local-empty'");
  insert_job("local", "/media/original.mp3");
  exec("UPDATE jobs SET local_copy_path = '" + local.string() + "' WHERE id = 'local'");

  EXPECT_EQ(source("wav"), wav.string());
  EXPECT_EQ(media_->granted("wav"), wav.string());
  EXPECT_EQ(source("both-empty"), "");
  EXPECT_EQ(source("local"), local.string());
  EXPECT_EQ(error("playback_source", {{"jobId", "nope"}}), "job nope not found");

  // Ids that may not become file names get the MP3 itself; the playback folder is never touched.
  const std::vector<std::string> unsafe = {std::string(129, 'a'), "a.b", "a/b", "caf\xC3\xA9", "..", ""};
  for (const auto& id : unsafe) {
    insert_job(id, mp3().string());
    EXPECT_EQ(source(id), mp3().string()) << id;
    EXPECT_EQ(editing::playback_copy_maker(ctx(), id, mp3().string()), mp3()) << id;
  }
  EXPECT_FALSE(fs::exists(playback()));
  // An empty local copy falls back to the original (here an MP3: its copy starts in the background).
  EXPECT_EQ(source("local-empty"), mp3().string());
  EXPECT_TRUE(wait_for_file(expected_copy("local-empty")));
}

// The media route serves only what was granted, so only a file that reads as audio or video is:
// a job made from a text file (which failed as media), a document job and a missing file get a
// refusal and no grant.
TEST_F(Playback, OnlyAudioOrVideoIsGranted) {
  talvora_test::write_file(media_dir() / "notes.wav", "private notes, not a recording\n");
  talvora_test::write_file(media_dir() / "notes.txt", "private notes, not a recording\n");
  const struct {
    const char* id;
    fs::path path;
    const char* kind;
  } cases[] = {
      {"text-as-audio", media_dir() / "notes.wav", "audio"},
      {"text-named-text", media_dir() / "notes.txt", "audio"},
      {"document", media_dir() / "notes.txt", "document"},
      {"gone", media_dir() / "gone.wav", "audio"},
  };
  for (const auto& c : cases) {
    insert_job(c.id, c.path.string(), c.kind);
    EXPECT_EQ(error("playback_source", {{"jobId", c.id}}), std::string("job ") + c.id + " has no audio or video to play");
    EXPECT_EQ(media_->granted(c.id), "") << c.id;
  }
}

TEST_F(Playback, OneCopyPerSourceVersion) {
  insert_job("j1", mp3().string());
  fs::create_directories(playback());
  // Another job whose id extends this one's, and a file that only shares the prefix.
  for (const char* other : {"j1-2-0123456789ab.m4a", "j1-notes.txt"}) talvora_test::write_file(playback() / other, "x");

  // The first request plays the MP3 and starts the copy.
  EXPECT_EQ(source("j1"), mp3().string());
  const fs::path copy = expected_copy("j1");
  ASSERT_TRUE(wait_for_file(copy));
  EXPECT_EQ(probe(copy), "aac \"mov,mp4,m4a,3gp,3g2,mj2\" ");
  EXPECT_EQ(source("j1"), copy.string());
  EXPECT_EQ(media_->granted("j1"), copy.string());

  // Asked again, the finished copy is reused, not made again.
  const auto made_at = fs::last_write_time(copy);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(editing::playback_copy_maker(ctx(), "j1", mp3().string()), copy);
  EXPECT_EQ(fs::last_write_time(copy), made_at);

  // A touched source is a new version: the MP3 plays until its copy exists, then the old copy is gone.
  fs::last_write_time(mp3(), fs::last_write_time(mp3()) + std::chrono::seconds(10));
  const fs::path second = expected_copy("j1");
  ASSERT_NE(second, copy);
  EXPECT_EQ(source("j1"), mp3().string());
  ASSERT_TRUE(wait_for_file(second));
  std::vector<std::string> expected = {"j1-2-0123456789ab.m4a", second.filename().string(), "j1-notes.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(playback()), expected);

  // Deleting the job takes its copies and its grant, and nothing of the other job's.
  EXPECT_EQ(ok("delete_job", {{"jobId", "j1"}}), nullptr);
  EXPECT_EQ(media_->granted("j1"), "");
  EXPECT_EQ(folder_names(playback()), (std::vector<std::string>{"j1-2-0123456789ab.m4a", "j1-notes.txt"}));
}

TEST_F(Playback, TheQueueWorkersHookMakesTheCopy) {
  auto hooks = talvora_offline_lib::pipeline::make_after_job_hooks(data_dir());
  hooks->spawn_mp3_playback_copy("k1", mp3().string());
  hooks->spawn_mp3_playback_copy("k2", (media_dir() / "talk.wav").string());  // not an MP3: nothing
  ASSERT_TRUE(wait_for_file(expected_copy("k1")));
  EXPECT_EQ(folder_names(playback()), std::vector<std::string>{expected_copy("k1").filename().string()});
}

TEST_F(Playback, FailedCopiesLeaveNothingBehind) {
  // Not audio at all: ffmpeg fails and its partial output is removed.
  talvora_test::write_file(media_dir() / "broken.mp3", "this is no mpeg audio");
  const fs::path broken = media_dir() / "broken.mp3";
  EXPECT_EQ(editing::playback_copy_maker(ctx(), "b1", broken.string()), broken);
  EXPECT_EQ(folder_names(playback()), std::vector<std::string>{});

  // A stored path that names an ffmpeg protocol is read only as a local file name, which does not exist.
  const std::string protocol = "concat:" + mp3().string();
  EXPECT_EQ(editing::playback_copy_maker(ctx(), "c1", protocol), fs::path(protocol));
  EXPECT_EQ(folder_names(playback()), std::vector<std::string>{});

  // A folder under the copy's name is no copy; the finished file cannot take its place and stays
  // partial until the next attempt clears it.
  fs::create_directories(expected_copy("d1"));
  insert_job("d1", mp3().string());
  EXPECT_EQ(source("d1"), mp3().string());
  EXPECT_EQ(editing::playback_copy_maker(ctx(), "d1", mp3().string()), mp3());
  EXPECT_TRUE(fs::is_directory(expected_copy("d1")));
}

// Whether a child of this process runs ffmpeg on `path`.
bool ffmpeg_reads(const fs::path& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat_file(e.path() / "stat");
    std::string pid, name, state, parent;
    if (!(stat_file >> pid >> name >> state >> parent) || parent != std::to_string(::getpid())) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find("ffmpeg") != std::string::npos && args.find(path.string()) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Playback, ACopyWhoseSourceNeverAnswersHoldsUpNoOtherAndEndsWithItsToken) {
  // A pipe with no writer: ffmpeg's open of it waits for good, as a read on a mount that stopped.
  const fs::path stuck = media_dir() / "stuck.mp3";
  ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);
  const util::runtime::CancellationToken stop;
  const editing::PlaybackContext stopping{.data_dir = data_dir(), .stop = stop};
  auto stuck_copy = std::async(std::launch::async, [&] { return editing::playback_copy_maker(stopping, "s1", stuck.string()); });
  ASSERT_TRUE(talvora_test::eventually([&] { return ffmpeg_reads(stuck); }));

  // Another job's copy is made meanwhile.
  auto other = std::async(std::launch::async, [&] { return editing::playback_copy_maker(ctx(), "j1", mp3().string()); });
  // Whatever fails below, the stuck copy ends before the futures are waited for.
  const std::shared_ptr<void> end_stuck(nullptr, [&](void*) { stop.cancel(); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(other.get(), expected_copy("j1"));

  // The stuck one ends at the token, plays its source and leaves nothing behind.
  stop.cancel();
  ASSERT_EQ(stuck_copy.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(stuck_copy.get(), stuck);
  EXPECT_EQ(folder_names(playback()), std::vector<std::string>{expected_copy("j1").filename().string()});
}

}  // namespace
}  // namespace paragraph_test
