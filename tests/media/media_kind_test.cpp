// Media kind from the file name.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "media/media_kind.hpp"

namespace {

namespace media = talvora_offline_lib::media;

// Pins down that the kind comes from the ending alone, matched without regard to ASCII case, and
// that audio is the answer for whatever does not match.
TEST(MediaKind, LooksOnlyAtTheEndOfThePath) {
  // The dot counts: ".mp4" is video, "mp4" is audio.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/clip.MOV", "video"},   {"/a/b.WEBM", "video"},     {"x.mkv", "video"},   {"x.m4v", "video"},
      {"x.avi", "video"},         {".mp4", "video"},          {"mp4", "audio"},     {"/a/movie.mp4.txt", "audio"},
      {"/a/voice.m4a", "audio"},  {"", "audio"},              {"/a/ÉTÉ.MP4", "video"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(media::media_kind_for_path(path), kind) << path;
}

}  // namespace
