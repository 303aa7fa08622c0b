// The loopback media server the window plays from: token and host checks, grants, ranges.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "desktop/media_server.hpp"
#include "support/stopped_mount.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib::desktop;

std::string bytes_of(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

TEST(MediaServer, ServesGrantedFilesInRangesBehindItsToken) {
  talvora_test::TempDir dir;
  const auto wav = dir / "a b#1.wav";
  const std::string content = bytes_of(300'000);
  std::ofstream(wav, std::ios::binary) << content;
  const auto other = dir / "secret.txt";
  std::ofstream(other) << "not for the page";

  auto grants = std::make_shared<MediaGrants>();
  grants->grant("j1", wav);
  auto server = MediaServer::start(grants);
  ASSERT_TRUE(server) << server.error();
  const std::string base = (*server)->base();
  const std::string origin = (*server)->origin();
  ASSERT_TRUE(base.starts_with(origin + "/"));
  const std::string token = base.substr(origin.size() + 1);
  EXPECT_EQ(token.size(), 64u);
  const std::string url = (*server)->url(wav);
  EXPECT_EQ(url, base + fmt::format("{}/a%20b%231.wav", dir.path().string()));

  httplib::Client client(origin);
  const std::string path = url.substr(origin.size());
  auto get = [&](const std::string& target, httplib::Headers headers = {}) {
    auto res = client.Get(target, headers);
    EXPECT_TRUE(res) << target;
    return res;
  };

  auto part = get(path, {{"Range", "bytes=1000-1999"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(1000, 1000));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 1000-1999/300000");
  EXPECT_EQ(part->get_header_value("Content-Type"), "audio/wav");

  auto whole = get(path);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content);
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

  EXPECT_EQ(get(path, {{"Range", "bytes=300000-"}})->status, 416);

  // Without the token, with another one, for a file not granted, or under a foreign host name.
  const std::string wrong = std::string(64, '0');
  struct Case {
    std::string target;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {path.substr(token.size() + 1), {}, 404},
      {"/" + wrong + path.substr(token.size() + 1), {}, 404},
      {"/" + token, {}, 404},
      {"/" + token + other.string(), {}, 403},
      {path, {{"Host", "evil.example:80"}}, 404},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target, c.headers)->status, c.status) << c.target;

  grants->revoke("j1");
  EXPECT_EQ(get(path, {{"Range", "bytes=0-9"}})->status, 403);
  (*server)->stop();
}

// A player opens a long recording by asking for its start and then for its end (where a movie may
// keep its index, and a WAV's length is checked): each range is answered from where it lies, with
// its own bytes, past 4 GiB too, without the file before it being read.
TEST(MediaServer, AnswersARangeAtTheEndOfALongFileWithItsBytes) {
  talvora_test::TempDir dir;
  const auto movie = dir / "recording.mov";
  const std::uint64_t size = (std::uint64_t{5} << 30) + 12345;  // sparse: only the marks take room
  const std::string head = "....ftypqt  ", tail = "the index at the end";
  {
    std::ofstream out(movie, std::ios::binary);
    out << head;
    out.seekp(static_cast<std::streamoff>(size - tail.size()));
    out << tail;
  }
  ASSERT_EQ(std::filesystem::file_size(movie), size);
  auto grants = std::make_shared<MediaGrants>();
  grants->grant("j1", movie);
  auto server = MediaServer::start(grants);
  ASSERT_TRUE(server) << server.error();
  const std::string origin = (*server)->origin();
  httplib::Client client(origin);
  const std::string path = (*server)->url(movie).substr(origin.size());
  struct Case {
    std::string range;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=0-11", head, fmt::format("bytes 0-11/{}", size)},
      {fmt::format("bytes=-{}", tail.size()), tail, fmt::format("bytes {}-{}/{}", size - tail.size(), size - 1, size)},
      {fmt::format("bytes={}-", size - 7), "the end", fmt::format("bytes {}-{}/{}", size - 7, size - 1, size)},
      {fmt::format("bytes={}-{}", size - tail.size(), size - tail.size() + 2), "the",
       fmt::format("bytes {}-{}/{}", size - tail.size(), size - tail.size() + 2, size)},
  };
  for (const auto& c : cases) {
    auto res = client.Get(path, {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, 206) << c.range;
    EXPECT_EQ(res->body, c.body) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/quicktime") << c.range;
  }
  (*server)->stop();
}

// A recording on a mount that stopped answering holds the thread of every request for it, however
// many the player makes; a recording on a healthy disk still plays beside them.
TEST(MediaServer, PlaysALocalFileWhileRequestsWaitOnAStalledMount) {
  talvora_test::TempDir dir;
  talvora_test::StoppedMount mount(dir / "mount");
  ASSERT_TRUE(mount.mounted());
  const auto local = dir / "local.wav";
  std::ofstream(local, std::ios::binary) << "RIFF and the rest";
  auto grants = std::make_shared<MediaGrants>();
  grants->grant("stalled", mount.file());
  grants->grant("local", local);
  auto server = MediaServer::start(grants);
  ASSERT_TRUE(server) << server.error();
  // The mount answers again before the server stops: a thread still in a read there is let go.
  struct Resume {
    talvora_test::StoppedMount& mount;
    ~Resume() { mount.resume(); }
  } resume{mount};
  const std::string origin = (*server)->origin();

  mount.stop();
  // More requests than a small fixed set of threads; each client gives up on its answer soon, the
  // server's thread stays in the read of the stalled file.
  std::vector<std::thread> players;
  for (int i = 0; i < 12; ++i) {
    players.emplace_back([&] {
      httplib::Client client(origin);
      client.set_read_timeout(1, 0);
      static_cast<void>(client.Get((*server)->url(mount.file()).substr(origin.size()), {{"Range", "bytes=0-9"}}));
    });
  }
  for (auto& p : players) p.join();

  httplib::Client client(origin);
  client.set_read_timeout(30, 0);
  auto res = client.Get((*server)->url(local).substr(origin.size()), {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(res) << "no answer for the local file while requests wait on the stalled mount";
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "RIFF");
  mount.resume();
  (*server)->stop();
}

}  // namespace
