// A video recording's whole copy: one that fails, however it fails, leaves the recording as it was
// (still in fragments, byte for byte, with nothing beside it); the start-up sweep finishes the copy
// of every recording movie left in fragments, a job's as much as an orphan's, but the one being
// recorded.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "capture/whole_movie.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "util/runtime/cancellation.hpp"

namespace capture = talvora_offline_lib::capture;
namespace runtime = talvora_offline_lib::util::runtime;
namespace fs = std::filesystem;

namespace {

// A recorder's movie: fragments behind an empty index, a key frame (and so a fragment) every 250
// frames.
void write_fragmented_movie(const fs::path& movie) {
  ASSERT_TRUE(talvora_test::write_fragmented_movie(movie));
  ASSERT_TRUE(capture::movie_in_fragments(movie));
}

bool whole(const fs::path& movie) { return talvora_test::movie_is_whole(movie); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A stand-in for ffmpeg on PATH, a shell script of `body`.
void put_ffmpeg(const fs::path& bin, const std::string& body) {
  fs::create_directories(bin);
  const auto path = bin / "ffmpeg";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

TEST(WholeMovie, AFailedCopyLeavesTheRecordingAsItWas) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is needed";
  talvora_test::TempDir tmp;
  const auto movie = tmp.path() / "rec" / "recording.mov";
  write_fragmented_movie(movie);
  const std::string before = talvora_test::read_file(movie);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const runtime::CancellationToken quit;
  quit.cancel();
  struct Case {
    const char* what;
    std::string ffmpeg;  // a stand-in's script; empty: the real one
    bool cancelled;
    bool out_of_time;
    const char* error;
  };
  const Case cases[] = {
      {"a quit cut it", "", true, false, "make the movie whole: cancelled"},
      {"it ran out of its time", "", false, true, "make the movie whole: no answer within the time"},
      {"ffmpeg failed", "echo 'No space left on device' >&2; exit 1", false, false,
       "make the movie whole: ffmpeg exit code 1: No space left on device"},
      // An ffmpeg that says it succeeded but wrote nothing, or only the start of the movie.
      {"ffmpeg wrote nothing", "exit 0", false, false, "make the movie whole: the copy is not a whole movie"},
      {"ffmpeg wrote a cut copy", "for a; do out=\"$a\"; done; head -c 4096 '" + movie.string() + "' > \"${out#file:}\"",
       false, false, "make the movie whole: the copy is not a whole movie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    talvora_test::EnvGuard env;
    if (!c.ffmpeg.empty()) {
      const auto bin = tmp.path() / "bin" / std::to_string(&c - cases);
      put_ffmpeg(bin, c.ffmpeg);
      env.set("PATH", bin.string() + ":" + path);
    }
    const auto done = capture::make_movie_whole(movie, c.cancelled ? quit : runtime::CancellationToken::never(),
                                                c.out_of_time ? runtime::deadline_in(std::chrono::milliseconds(0))
                                                              : runtime::deadline_in(std::chrono::seconds(120)));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_TRUE(talvora_test::read_file(movie) == before) << "the recording was replaced";
    EXPECT_TRUE(capture::movie_in_fragments(movie));
    EXPECT_EQ(names_in(movie.parent_path()), std::vector<std::string>{"recording.mov"});
  }
  // The real copy then makes it whole in its place.
  ASSERT_TRUE(capture::make_movie_whole(movie, runtime::CancellationToken::never(),
                                        runtime::deadline_in(std::chrono::seconds(120))));
  EXPECT_TRUE(whole(movie));
  EXPECT_FALSE(capture::movie_in_fragments(movie));
  EXPECT_EQ(names_in(movie.parent_path()), std::vector<std::string>{"recording.mov"});
}

TEST(WholeMovie, TheStartUpSweepFinishesEveryMovieLeftInFragmentsButTheOneRecording) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is needed";
  talvora_test::TempDir tmp;
  const auto recordings = tmp.path() / "recordings";
  for (const char* id : {"left", "recording-now"}) write_fragmented_movie(recordings / id / "recording.mov");
  write_fragmented_movie(recordings / "mp4" / "recording.mp4");
  const std::string live = talvora_test::read_file(recordings / "recording-now" / "recording.mov");
  EXPECT_EQ(capture::finish_fragmented_movies(recordings, std::string("recording-now"), runtime::CancellationToken::never()),
            2u);
  EXPECT_TRUE(whole(recordings / "left" / "recording.mov"));
  EXPECT_TRUE(whole(recordings / "mp4" / "recording.mp4"));
  EXPECT_TRUE(talvora_test::read_file(recordings / "recording-now" / "recording.mov") == live);
  // Whole movies are left alone the next time.
  EXPECT_EQ(capture::finish_fragmented_movies(recordings, std::nullopt, runtime::CancellationToken::never()), 1u);
  EXPECT_EQ(capture::finish_fragmented_movies(recordings, std::nullopt, runtime::CancellationToken::never()), 0u);
}

// A copy the stop could not wait for goes on by itself (asked twice, it runs once) and puts the
// whole movie in place.
TEST(WholeMovie, ACopyHandedOnAfterTheStopFinishesByItself) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is needed";
  talvora_test::TempDir tmp;
  const auto movie = tmp.path() / "rec" / "recording.mov";
  write_fragmented_movie(movie);
  capture::make_movie_whole_later(movie, runtime::CancellationToken::never());
  capture::make_movie_whole_later(movie, runtime::CancellationToken::never());
  EXPECT_TRUE(talvora_test::eventually([&] { return whole(movie); }, std::chrono::seconds(120)));
  // The temporary file of the copy goes with its rename: only the movie is left.
  EXPECT_TRUE(talvora_test::eventually([&] { return names_in(movie.parent_path()).size() == 1; },
                                       std::chrono::seconds(120)));
  EXPECT_EQ(names_in(movie.parent_path()), std::vector<std::string>{"recording.mov"});
}
