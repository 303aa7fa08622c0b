// The player bar's waveform peaks: the streaming reducer's arithmetic, peaks of real files decoded
// by the real ffmpeg, and the command's cache that follows the media file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "editing/paragraph_app.hpp"
#include "editing/waveform.hpp"
#include "media/waveform_peaks.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace paragraph_test {
namespace {

namespace fs = std::filesystem;
namespace editing = talvora_offline_lib::editing;
namespace media = talvora_offline_lib::media;
namespace util = talvora_offline_lib::util;
using media::PeakPair;

// Makes a file with ffmpeg from a lavfi source description.
void make_media(const fs::path& out, const std::string& lavfi, const std::vector<std::string>& extra = {}) {
  util::ProcessCommand cmd{.program = "ffmpeg", .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", lavfi}};
  for (const auto& a : extra) cmd.args.push_back(a);
  cmd.args.push_back(out.string());
  auto run = util::run(cmd, {.capture_stderr = true});
  ASSERT_TRUE(run && run->status.success()) << (run ? run->stderr_data : run.error());
}

float magnitude(const PeakPair& p) { return std::max(std::fabs(p.min), std::fabs(p.max)); }

TEST(PeakReducer, BlocksPeaksAndNormalising) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    std::size_t count;
    std::vector<PeakPair> expected;
  };
  const std::vector<Case> cases = {
      {"no samples are silence", {}, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {"silence stays 0", {0, 0, 0, 0}, 2, {{0, 0}, {0, 0}}},
      // Blocks of one sample; the blocks past the end are silent.
      {"fewer samples than blocks", {16384, -8192}, 4, {{1, 1}, {-0.5f, -0.5f}, {0, 0}, {0, 0}}},
      {"min and max per block, scaled by the loudest",
       {100, -200, 50, 0, 400, -100},
       3,
       {{-0.5f, 0.25f}, {0, 0.125f}, {-0.25f, 1}}},
      // Integer block length: the tail that does not fill a block is left out.
      {"tail shorter than a block", {1000, 2000, 3000, 4000, 32767}, 2, {{0.25f, 0.5f}, {0.75f, 1}}},
  };
  for (const Case& c : cases) {
    media::PeakReducer r;
    r.add(c.samples);
    EXPECT_EQ(r.finish(c.count), c.expected) << c.name;
  }
}

TEST(PeakReducer, BoundedBucketsGiveTheExactPeaks) {
  // 4096 samples in chunks of odd sizes through 8 buckets: blocks of 512 are whole buckets of 512.
  std::vector<std::int16_t> samples(4096);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(std::lround(30000.0 * std::sin(i * 0.37) * (i % 700) / 700.0));
  }
  media::PeakReducer small(8);
  for (std::size_t at = 0; at < samples.size(); at += 37) {
    small.add(std::span(samples).subspan(at, std::min<std::size_t>(37, samples.size() - at)));
  }
  media::PeakReducer exact(1u << 20);
  exact.add(samples);
  EXPECT_LE(small.buckets(), 8u);
  EXPECT_EQ(small.finish(8), exact.finish(8));

  // An hour at the decode rate never holds more than the bucket limit.
  media::PeakReducer hour;
  const std::vector<std::int16_t> second(media::kPeakSampleRate, 123);
  for (int s = 0; s < 3600; ++s) hour.add(second);
  EXPECT_EQ(hour.samples(), 3600ull * media::kPeakSampleRate);
  EXPECT_LE(hour.buckets(), 1u << 15);
  EXPECT_EQ(hour.finish(400).front(), (PeakPair{1, 1}));
}

TEST(WaveformPeaks, FirstChannelOfARealFile) {
  talvora_test::TempDir dir;
  // Left: 2 s of tone, then 2 s of silence. Right: loud noise throughout, which must not show.
  const fs::path file = dir / "left tone.flac";
  make_media(file,
             "aevalsrc=exprs='if(lt(t\\,2)\\,0.4*sin(2*PI*440*t)\\,0)|0.9*(random(0)*2-1)':s=44100:d=4");
  auto peaks = media::compute_waveform_peaks(file, 40);
  ASSERT_TRUE(peaks) << peaks.error();
  ASSERT_EQ(peaks->size(), 40u);
  for (std::size_t i = 0; i < 19; ++i) EXPECT_GT(magnitude((*peaks)[i]), 0.9f) << i;
  for (std::size_t i = 21; i < 40; ++i) EXPECT_LT(magnitude((*peaks)[i]), 0.01f) << i;

  // What ffmpeg cannot read is an error with its message; a protocol name is only a file name.
  talvora_test::write_file(dir / "junk.wav", "not audio");
  auto junk = media::compute_waveform_peaks(dir / "junk.wav", 10);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("decode waveform: ffmpeg exit code")) << junk.error();
  EXPECT_FALSE(media::compute_waveform_peaks("concat:" + file.string(), 10));
  EXPECT_EQ(media::compute_waveform_peaks(file, 0).error(), "waveform peaks: count must be between 1 and 10000");
}

class WaveformCommand : public EditingApp {
 protected:
  fs::path cache_dir() const { return editing::waveform_dir(data_dir()); }
  std::vector<std::string> cached() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_dir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(WaveformCommand, AnswersCachesAndFollowsTheFile) {
  const fs::path file = dir_.path() / "talk.wav";
  make_media(file, "sine=frequency=300:sample_rate=16000:duration=3");
  insert_job("j1", file.string());

  const Json first = ok("waveform_peaks", {{"jobId", "j1"}, {"count", nullptr}});
  EXPECT_EQ(first["count"], 400);
  ASSERT_EQ(first["peaks"].size(), 400u);
  EXPECT_NEAR(first["peaks"][100][1].get<double>(), 1.0, 0.02);
  EXPECT_NEAR(first["peaks"][100][0].get<double>(), -1.0, 0.02);
  const std::string name = editing::waveform_cache_name("j1", file.string(), 400);
  EXPECT_EQ(cached(), std::vector<std::string>{name});

  // A second answer comes from the cache: a marked cache file is what it answers.
  std::vector<PeakPair> marked(400, PeakPair{-0.25f, 0.5f});
  talvora_test::write_file(cache_dir() / name, editing::peaks_to_json(marked));
  EXPECT_EQ(ok("waveform_peaks", {{"jobId", "j1"}})["peaks"][7], Json::array({-0.25, 0.5}));
  // A damaged cache is computed again.
  talvora_test::write_file(cache_dir() / name, "{\"peaks\": [1, 2");
  EXPECT_NEAR(ok("waveform_peaks", {{"jobId", "j1"}})["peaks"][7][1].get<double>(), 1.0, 0.02);

  // The file changes: new peaks (silence now), and the stale cache is gone.
  make_media(file, "anullsrc=sample_rate=16000:channel_layout=mono", {"-t", "2"});
  const Json changed = ok("waveform_peaks", {{"jobId", "j1"}});
  EXPECT_EQ(changed["peaks"][3], Json::array({0.0, 0.0}));
  const std::string renamed = editing::waveform_cache_name("j1", file.string(), 400);
  EXPECT_NE(renamed, name);
  EXPECT_EQ(cached(), std::vector<std::string>{renamed});
  // Another count is another cache entry; the first is then stale.
  EXPECT_EQ(ok("waveform_peaks", {{"jobId", "j1"}, {"count", 10}})["peaks"].size(), 10u);
  EXPECT_EQ(cached(), std::vector<std::string>{editing::waveform_cache_name("j1", file.string(), 10)});

  // Deleting the job takes its peaks.
  EXPECT_EQ(ok("delete_job", {{"jobId", "j1"}}), nullptr);
  EXPECT_EQ(cached(), std::vector<std::string>{});
}

TEST_F(WaveformCommand, Errors) {
  insert_job("gone", (dir_.path() / "missing.wav").string());
  insert_job("empty", "");
  const fs::path picture = dir_.path() / "still.mp4";
  make_media(picture, "color=c=red:s=64x64:d=1", {"-pix_fmt", "yuv420p"});
  insert_job("silent-video", picture.string());

  EXPECT_EQ(error("waveform_peaks", {{"jobId", "nope"}}), "job nope not found");
  EXPECT_EQ(error("waveform_peaks", {{"jobId", "empty"}}), "job empty has no media file");
  EXPECT_TRUE(error("waveform_peaks", {{"jobId", "gone"}}).starts_with("decode waveform: ffmpeg exit code"));
  EXPECT_TRUE(error("waveform_peaks", {{"jobId", "silent-video"}}).starts_with("decode waveform: ffmpeg"));
  EXPECT_TRUE(error("waveform_peaks", {{"jobId", "gone"}, {"count", 0}}).starts_with("waveform peaks: count"));
  EXPECT_EQ(cached(), std::vector<std::string>{});
}

// An hour of sound is answered from the stream: the loud last minute shows in the last bars only.
TEST_F(WaveformCommand, AnHourLongFile) {
  const fs::path file = dir_.path() / "hour.wav";
  make_media(file, "aevalsrc=exprs='if(gt(t\\,3540)\\,0.5\\,0.05)*sin(2*PI*200*t)':s=8000:d=3600");
  insert_job("long", file.string());
  const Json peaks = ok("waveform_peaks", {{"jobId", "long"}})["peaks"];
  ASSERT_EQ(peaks.size(), 400u);
  EXPECT_NEAR(peaks[0][1].get<double>(), 0.1, 0.01);
  EXPECT_NEAR(peaks[200][1].get<double>(), 0.1, 0.01);
  EXPECT_NEAR(peaks[399][1].get<double>(), 1.0, 0.01);
}

}  // namespace
}  // namespace paragraph_test
