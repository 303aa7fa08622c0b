// Media probing: the header parser on ffmpeg's text, then the real ffmpeg on generated files.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "jobs/probe.hpp"
#include "jobs_test_util.hpp"
#include "support/env_guard.hpp"
#include "util/process.hpp"

namespace jobs_test {
namespace {

using jobs::MediaProbe;

// Checks the text parser on hand-written headers first and the whole probe, with a real process,
// afterwards, so a parsing error can be told from one in running ffmpeg. The line built here is
// the piece of header that gives the parser its frame rate, and the table joins it with duration
// and timecode lines. The ProbeMedia tests work on files generated in a temporary folder. The last
// one puts a script in place of ffmpeg and follows its processes through /proc, which ties it to
// Linux.
std::string video_line(std::string_view fps) {
  return fmt::format("  Stream #0:0: Video: h264, yuv420p, 1920x1080, {} fps, {} tbr, 90k tbn\n", fps, fps);
}

TEST(ProbeParser, ReadsDurationFrameRateAndTimecodes) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<double> duration;
    // Without a video line the expected rate is 25, which is also the rate used to turn a bwf
    // sample count into a timecode.
    double rate;
    std::optional<std::string> timecode;
    std::optional<std::string> source;
    // Compared only where a timecode is expected; elsewhere the 0 is a filler.
    double offset;
    bool drop;
  };
  // The header shows this rate rounded to 29.97; the parser has to return the exact fraction, or
  // long offsets would drift.
  const double ntsc = 30000.0 / 1001;
  // Supplies the sample rate that turns time_reference into seconds: 172800000 / 48000 = 3600.
  // Without such a line the count means nothing, and no timecode is expected.
  const std::string audio48k = "  Stream #0:0: Audio: pcm_s16le, 48000 Hz, stereo, s16, 1536 kb/s\n";
  // Worked values: 00:01:00;02 is 60 * 30 + 2 = 1802 by its labels, less the 2 labels skipped at
  // the minute, so 1800 real frames. 48024000 samples are 1000.5 s, and half a second at 25 fps is
  // 12.5 frames, shown as 13. Frame 25 does not exist at 25 fps, where 24 is the last. A semicolon
  // at 25 fps sets the drop flag, but the text gets a colon and the offset is a plain 10 s.
  const std::vector<Case> cases = {
      {"duration", "  Duration: 00:01:02.50, start: 0.000000, bitrate: 1 kb/s\n", 62.5, 25, {}, {}, 0, false},
      {"duration n/a", "  Duration: N/A, bitrate: N/A\n", {}, 25, {}, {}, 0, false},
      {"ntsc snapped", video_line("29.97"), {}, ntsc, {}, {}, 0, false},
      {"plain 25", video_line("25"), {}, 25, {}, {}, 0, false},
      {"12.5", video_line("12.5"), {}, 12.5, {}, {}, 0, false},
      {"smpte 25", video_line("25") + "      timecode        : 01:00:00:00\n", {}, 25, "01:00:00:00", "smpte", 3600,
       false},
      {"drop frame", video_line("29.97") + "    timecode: 00:01:00;02\n", {}, ntsc, "00:01:00;02", "smpte",
       1800 / ntsc, true},
      {"drop tag at 25", video_line("25") + "    timecode: 00:00:10;00\n", {}, 25, "00:00:10:00", "smpte", 10, true},
      {"frames too high", video_line("25") + "    timecode: 10:00:00:25\n", {}, 25, {}, {}, 0, false},
      {"twelve bytes", video_line("25") + "    timecode: 10:00:00:000\n", {}, 25, {}, {}, 0, false},
      {"bwf", "    time_reference  : 172800000\n" + audio48k, {}, 25, "01:00:00:00", "bwf", 3600, false},
      {"bwf frames", "    time_reference: 48024000\n" + audio48k, {}, 25, "00:16:40:13", "bwf", 1000.5, false},
      {"bwf without rate", "    time_reference: 48000\n", {}, 25, {}, {}, 0, false},
      {"smpte wins", video_line("25") + "  timecode: 00:00:01:00\n  time_reference: 48000\n" + audio48k, {}, 25,
       "00:00:01:00", "smpte", 1, false},
      {"crlf lines", "  Duration: 00:00:10.00, start: 0\r\n" + video_line("50") + "  timecode : 00:00:00:49\r\n", 10,
       50, "00:00:00:49", "smpte", 0.98, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaProbe p = jobs::parse_probe_output(c.text);
    EXPECT_EQ(p.duration_seconds, c.duration);
    EXPECT_DOUBLE_EQ(p.timecode_frame_rate, c.rate);
    EXPECT_EQ(p.timecode, c.timecode);
    EXPECT_EQ(p.timecode_source, c.source);
    if (c.timecode) {
      // A tolerance is used here because the offset comes from dividing a frame count by a rate.
      EXPECT_NEAR(p.timecode_offset_seconds, c.offset, 1e-9);
    }
    EXPECT_EQ(p.timecode_drop_frame, c.drop);
  }
}

class ProbeMedia : public ::testing::Test {
 protected:
  talvora_test::TempDir dir_;
};

TEST_F(ProbeMedia, ReadsGeneratedFilesWithTheRealFfmpeg) {
  auto tc = jobs::probe_media(make_media(dir_.path(), "mov_tc").string());
  ASSERT_TRUE(tc) << tc.error();
  EXPECT_NEAR(*tc->duration_seconds, 1.0, 0.05);
  EXPECT_EQ(tc->timecode, "01:00:00:00");
  EXPECT_EQ(tc->timecode_source, "smpte");
  EXPECT_DOUBLE_EQ(tc->timecode_offset_seconds, 3600);

  auto df = jobs::probe_media(make_media(dir_.path(), "mov_df").string());
  ASSERT_TRUE(df) << df.error();
  EXPECT_EQ(df->timecode, "00:01:00;02");
  EXPECT_TRUE(df->timecode_drop_frame);
  EXPECT_DOUBLE_EQ(df->timecode_frame_rate, 30000.0 / 1001);
  // The same 1800 frames as in the parser table, about 60.06 s: a drop-frame label one minute in
  // is not exactly 60 s of real time.
  EXPECT_NEAR(df->timecode_offset_seconds, 1800 * 1001 / 30000.0, 1e-9);

  auto bwf = jobs::probe_media(make_media(dir_.path(), "bwf").string());
  ASSERT_TRUE(bwf) << bwf.error();
  EXPECT_EQ(bwf->timecode, "01:00:00:00");
  EXPECT_EQ(bwf->timecode_source, "bwf");
  EXPECT_DOUBLE_EQ(bwf->timecode_offset_seconds, 3600);

  // A raw MJPEG stream has no container to state a length, so the probe succeeds with an empty
  // duration; that is no error.
  auto raw = jobs::probe_media(make_media(dir_.path(), "mjpeg").string());
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->duration_seconds, std::nullopt);
  EXPECT_EQ(raw->timecode, std::nullopt);
}

TEST_F(ProbeMedia, RefusesWhatIsNotARegularFile) {
  // A folder exists but is not a regular file, and gets the same message as a path that is
  // missing.
  for (std::string path : {dir_.path().string(), (dir_ / "missing.wav").string()}) {
    auto p = jobs::probe_media(path);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "input file not found: " + path);
  }
  // One path that cannot be probed does not fail the batch: it keeps its place in the result and
  // has null as its duration.
  auto durations = jobs::probe_media_durations({make_media(dir_.path(), "wav").string(), "/no/such.wav"});
  ASSERT_EQ(durations.size(), 2u);
  EXPECT_NEAR(durations[0]["duration_s"].get<double>(), 1.0, 0.05);
  EXPECT_EQ(durations[1].dump(), R"({"path":"/no/such.wav","duration_s":null})");
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line has the form "42 (sh) S 1 ...". The name in brackets may itself contain spaces or
  // brackets, so the search runs from the end, and the state letter stands two characters after
  // the last ")".
  auto close = line.rfind(')');
  // State Z is a process that has ended but was not yet collected by its parent; it still has an
  // entry in /proc and must not count as alive.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(ProbeMedia, AHangingFfmpegIsKilledAtTheDeadline) {
  // A fake ffmpeg first on PATH that leaves a helper behind and never answers.
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const auto pids = dir_ / "pids";
  // The script writes its own pid and that of its helper, then waits, so both would outlive the
  // deadline by minutes if nothing killed them.
  talvora_test::write_file(bin / "ffmpeg", "#!/bin/sh\nsleep 600 &\necho $$ $! > '" + pids.string() + "'\nwait\n");
  ::chmod((bin / "ffmpeg").c_str(), 0755);
  // Made before PATH changes, so that nothing used in making the file can pick up the fake.
  const auto media = make_media(dir_.path(), "wav");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto p = [&] {
    // The old PATH stays behind the new folder because the script itself has to find sleep. The
    // lambda ends the guard's life with the probe, before the checks begin.
    talvora_test::EnvGuard path("PATH", bin.string() + ":" + old_path);
    // A near deadline instead of the real ten seconds: long enough for the fake to start its helper.
    return jobs::probe_media(media.string(), std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }();

  ASSERT_FALSE(p);
  // The wording is fixed: it names ten seconds even with the two-second deadline passed here.
  EXPECT_EQ(p.error(), "ffmpeg did not read the file header within 10 s");
  std::ifstream in(pids);
  pid_t shell = 0, helper = 0;
  // Fails if the script did not get as far as writing both pids, since there would then be no
  // processes to check.
  ASSERT_TRUE(in >> shell >> helper);
  // A killed process ends once it is scheduled again, which a loaded machine can put off.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((process_alive(shell) || process_alive(helper)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_alive(shell));
  // The helper is a child of the script, not of the test, so killing only the process that was
  // started would leave it running.
  EXPECT_FALSE(process_alive(helper));
  // The ended child must also be off the list of running children.
  EXPECT_EQ(talvora_offline_lib::util::ChildRegistry::instance().size(), 0u);
}

}  // namespace
}  // namespace jobs_test
