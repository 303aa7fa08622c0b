// How media files are named to ffmpeg: always as one local file, whatever the name looks like. A
// name such as "concat:a.wav" or "subfile,,start,0,end,0,,:a.wav" must never open another file
// through one of ffmpeg's protocols.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/ffmpeg.hpp"
#include "jobs/probe.hpp"
#include "pipeline/decode.hpp"
#include "support/test_support.hpp"

namespace {

namespace jobs = talvora_offline_lib::jobs;
namespace media = talvora_offline_lib::media;
namespace pipeline = talvora_offline_lib::pipeline;
namespace fs = std::filesystem;
using talvora_test::TempDir;

// 16 kHz mono 16-bit PCM of a quiet ramp, `seconds` long.
void write_wav(const fs::path& path, int seconds) {
  const std::uint32_t samples = 16000u * static_cast<std::uint32_t>(seconds);
  const std::uint32_t data_bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>((i % 200) * 40));
}

// Runs the test body in another working folder and goes back afterwards.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(FfmpegInput, ArgumentsNameOneAbsoluteFileUnderTheFileProtocolOnly) {
  TempDir tmp;
  InFolder here(tmp.path());
  const std::string cwd = fs::current_path().string();
  const std::pair<fs::path, std::string> cases[] = {
      {"/media/talk.wav", "/media/talk.wav"},
      {"/media/concat:a.wav|b.wav", "/media/concat:a.wav|b.wav"},
      {"concat:a.wav", cwd + "/concat:a.wav"},
      {"subfile,,start,0,end,0,,:a.wav", cwd + "/subfile,,start,0,end,0,,:a.wav"},
      {"-i.wav", cwd + "/-i.wav"},
  };
  for (const auto& [input, absolute] : cases) {
    EXPECT_EQ(media::ffmpeg_input_args(input),
              (std::vector<std::string>{"-protocol_whitelist", "file,pipe", "-i", "file:" + absolute}))
        << input;
  }
}

// The file literally named like a protocol lasts 1 s; the file a protocol would open instead, 3 s.
TEST(FfmpegInput, ARelativeProtocolLikeNameIsProbedAndDecodedAsThatFile) {
  TempDir tmp;
  write_wav(tmp.path() / "a.wav", 3);
  const std::string names[] = {"concat:a.wav", "subfile,,start,0,end,0,,:a.wav"};
  for (const auto& name : names) write_wav(tmp.path() / name, 1);

  InFolder here(tmp.path());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto probe = jobs::probe_media(name);
    ASSERT_TRUE(probe) << probe.error();
    ASSERT_TRUE(probe->duration_seconds);
    EXPECT_NEAR(*probe->duration_seconds, 1.0, 0.05);

    auto audio = pipeline::decode_to_f32(name);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->samples.size(), 16000u);
  }
}

}  // namespace
