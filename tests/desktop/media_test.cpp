/*
 * Pins down how a media request becomes an answer, first piece by piece and then end to end. A
 * Range header and a file size go through answer_range to a start and a length, a URL path is
 * decoded back to a file path, and MediaGrants decides whether that file may be handed out. The
 * last test sends a real playback copy through answer_media_request, where these pieces meet: the
 * grant gates the reply, the range picks the bytes and the file's type is reported with them. The
 * tests share no grants or folders, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "desktop/media.hpp"
#include "editing/playback.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib::desktop;
using Kind = RangeAnswer::Kind;

TEST(MediaRange, AnswersByHeader) {
  constexpr std::uint64_t size = 1000;
  struct Case {
    std::optional<std::string_view> header;
    Kind kind;
    std::uint64_t start;
    std::uint64_t length;
  };
  // Ends in the header are inclusive, so 0-99 is 100 bytes. A suffix longer than the file, -5000
  // of 1000, starts at 0 instead of wrapping below it.
  const Case cases[] = {
      {std::nullopt, Kind::whole, 0, 0},
      {"bytes=0-", Kind::partial, 0, 1000},
      {"bytes=0-99", Kind::partial, 0, 100},
      {"bytes=990-2000", Kind::partial, 990, 10},  // clipped to the end
      {"bytes=-100", Kind::partial, 900, 100},     // the final 100 bytes
      {"bytes=-5000", Kind::partial, 0, 1000},
      {"bytes=10-19, 40-49", Kind::partial, 10, 10},  // only the first range
      {"bytes=999-", Kind::partial, 999, 1},
      {"bytes=1000-", Kind::unsatisfiable, 0, 0},
      {"bytes=-0", Kind::unsatisfiable, 0, 0},
      {"bytes=20-10", Kind::whole, 0, 0},  // not understood: the whole file
      {"bytes=abc", Kind::whole, 0, 0},
      {"items=0-10", Kind::whole, 0, 0},
  };
  for (const auto& c : cases) {
    const auto a = answer_range(c.header, size);
    const std::string name(c.header.value_or("<none>"));
    EXPECT_EQ(a.kind, c.kind) << name;
    // Start and length mean something only for a partial answer; the zeros in the other rows are
    // never compared.
    if (c.kind == Kind::partial) {
      EXPECT_EQ(a.start, c.start) << name;
      EXPECT_EQ(a.length, c.length) << name;
    }
  }
}

TEST(MediaRange, LongRecordingsAreAnsweredInChunks) {
  const std::uint64_t size = 3ULL * 1024 * 1024 * 1024;
  // An open range from 1 GiB leaves 2 GiB to send, but the answer stops after one chunk:
  // 1077936127 - 1073741824 + 1 = 4194304 bytes. The player has to ask again for what follows.
  const auto a = answer_range("bytes=1073741824-", size);
  EXPECT_EQ(a.kind, Kind::partial);
  EXPECT_EQ(a.length, kMaxRangeChunk);
  EXPECT_EQ(content_range(a, size), "bytes 1073741824-1077936127/3221225472");
  // A start past the end has no range to name, so the header carries a star and the total size.
  EXPECT_EQ(content_range(answer_range("bytes=5000000000-", size), size), "bytes */3221225472");
}

TEST(MediaUrl, RoundTripsPaths) {
  const std::filesystem::path path = "/home/me/Müsic/talk #1 (final)?.wav";
  const std::string url = media_url(path);
  // Slashes stay as separators while other reserved characters are escaped; the ü becomes two
  // escapes because its UTF-8 form has two bytes.
  EXPECT_TRUE(url.starts_with("talvora-media://localhost/home/me/M%C3%BCsic/talk%20%231%20%28final%29%3F.wav")) << url;
  // Cutting off scheme and host leaves the leading slash, which the decoder insists on.
  const auto back = media_path_from_url_path(url.substr(std::string("talvora-media://localhost").size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, path);
  EXPECT_FALSE(media_path_from_url_path("relative/x.wav"));
  // An escape cut short and an escaped NUL both fail the decoding as a whole, so no shortened path
  // comes out.
  EXPECT_FALSE(media_path_from_url_path("/bad%2"));
  EXPECT_FALSE(media_path_from_url_path("/nul%00.wav"));
}

TEST(MediaGrants, OnlyGrantedFilesByRealLocation) {
  talvora_test::TempDir dir;
  talvora_test::write_file(dir / "a.wav", "a");
  talvora_test::write_file(dir / "b.wav", "b");
  std::filesystem::create_symlink(dir / "a.wav", dir / "link.wav");
  // The folder must exist for the path through sub and back up to lead to a.wav on disk.
  std::filesystem::create_directories(dir / "sub");

  MediaGrants grants;
  grants.grant("j1", dir / "link.wav");
  EXPECT_TRUE(grants.allowed(dir / "a.wav"));  // the link's target is what was handed out
  EXPECT_TRUE(grants.allowed(dir / "sub" / ".." / "a.wav"));
  EXPECT_FALSE(grants.allowed(dir / "b.wav"));
  EXPECT_FALSE(grants.allowed("a.wav"));  // relative paths never pass
  grants.clear();
  EXPECT_FALSE(grants.allowed(dir / "a.wav"));
}

TEST(MediaGrants, OneGrantPerJobReplacedAndRevoked) {
  talvora_test::TempDir dir;
  for (const char* name : {"a.mp3", "a-1.m4a", "b.wav"}) talvora_test::write_file(dir / name, "x");

  MediaGrants grants;
  grants.grant("j1", dir / "a.mp3");
  grants.grant("j2", dir / "b.wav");
  // A second grant under the same job id replaces the first one, so a job has one file at a time.
  grants.grant("j1", dir / "a-1.m4a");  // the job's copy is ready: the source is no longer handed out
  EXPECT_FALSE(grants.allowed(dir / "a.mp3"));
  EXPECT_TRUE(grants.allowed(dir / "a-1.m4a"));
  grants.revoke("j1");  // the job was deleted
  EXPECT_FALSE(grants.allowed(dir / "a-1.m4a"));
  // Revoking works by job id and leaves the other job's grant alone.
  EXPECT_TRUE(grants.allowed(dir / "b.wav"));
}

TEST(MediaTypes, ByExtension) {
  // The extension is matched without regard to case, and a name without one gets the generic
  // binary type.
  EXPECT_EQ(media_content_type("/x/talk.WAV"), "audio/wav");
  EXPECT_EQ(media_content_type("/x/talk.m4a"), "audio/mp4");
  EXPECT_EQ(media_content_type("/x/clip.mov"), "video/quicktime");
  EXPECT_EQ(media_content_type("/x/clip"), "application/octet-stream");
}

// The media scheme's answers on a real M4A playback copy made by ffmpeg.
TEST(MediaScheme, RangesOfARealPlaybackCopy) {
  namespace editing = talvora_offline_lib::editing;
  talvora_test::TempDir dir;
  const auto mp3 = dir / "talk.mp3";
  std::filesystem::copy_file(talvora_test::deps_dir() / "samples" / "jfk.mp3", mp3);
  const std::filesystem::path m4a = editing::playback_copy_maker({.data_dir = dir.path()}, "j1", mp3.string());
  ASSERT_EQ(m4a.extension(), ".m4a");
  const std::string bytes = talvora_test::read_file(m4a);
  const std::uint64_t size = bytes.size();
  // Guards the fixed ranges below: bytes 100-199 and the last 16 must lie inside the copy.
  ASSERT_GT(size, 1000u);

  auto header = [](const MediaResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    // Spelled as a std::string because both returns of the lambda must deduce the same type. The
    // marker makes an absent header readable in a failure.
    return std::string("<none>");
  };
  MediaGrants grants;
  EXPECT_EQ(answer_media_request(m4a, std::nullopt, grants).status, 403u);  // not handed out yet
  grants.grant("j1", m4a);

  const MediaResponse part = answer_media_request(m4a, "bytes=100-199", grants);
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.content_type, "audio/mp4");
  EXPECT_EQ(header(part, "Content-Range"), fmt::format("bytes 100-199/{}", size));
  EXPECT_EQ(part.body, bytes.substr(100, 100));

  const MediaResponse tail = answer_media_request(m4a, "bytes=-16", grants);
  EXPECT_EQ(tail.status, 206u);
  EXPECT_EQ(tail.body, bytes.substr(size - 16));

  // The size itself is the first offset past the last byte, so this is the smallest start that
  // cannot be met.
  const MediaResponse past = answer_media_request(m4a, fmt::format("bytes={}-", size), grants);
  EXPECT_EQ(past.status, 416u);
  EXPECT_EQ(header(past, "Content-Range"), fmt::format("bytes */{}", size));
  EXPECT_TRUE(past.body.empty());

  const MediaResponse whole = answer_media_request(m4a, std::nullopt, grants);
  EXPECT_EQ(whole.status, 200u);
  // Without a Range the answer names the file and its size for the caller to send; the check must
  // stop the test before the optional is read.
  ASSERT_TRUE(whole.whole_file);
  EXPECT_EQ(*whole.whole_file, m4a);
  EXPECT_EQ(whole.size, size);
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");

  // No path at all is refused with 403 even while the grant for j1 still stands.
  EXPECT_EQ(answer_media_request(std::nullopt, std::nullopt, grants).status, 403u);
  grants.revoke("j1");
  EXPECT_EQ(answer_media_request(m4a, "bytes=0-1", grants).status, 403u);
}

}  // namespace
