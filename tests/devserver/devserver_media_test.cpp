// The development server's media route: the page plays only files the back end handed it, behind
// the token, in ranges.
#include <httplib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "devserver_process.hpp"
#include "support/test_support.hpp"

namespace talvora_test {
namespace {

namespace fs = std::filesystem;

// A done job straight into the server's library (another connection to the same WAL database).
void insert_job(const fs::path& db_path, const std::string& id, const fs::path& media) {
  // The server has already printed its ready line when this runs, so the file and its jobs table
  // exist; sqlite3_open would otherwise create an empty database and the prepare would fail.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // The running server may hold the write lock at this moment, so the insert waits up to five
  // seconds instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  // ?1 stands in two places, so one bind fills both id and name; ?2 is the path the media route
  // will be asked for.
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, "
                               "model_id, status, created_at, updated_at, source_kind) VALUES (?1, ?1, ?2, 'en', 0, 0, "
                               "'whisper-small', 'done', 1000, 1000, 'audio')",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, media.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// "/media" and the path, every byte but letters, digits and "/._-" percent-encoded, as the page
// sends it.
std::string media_path(const fs::path& file) {
  std::string out = "/media";
  // Bytes are taken as unsigned char because std::isalnum is undefined for negative values, which
  // the bytes of a non-ASCII name would be where char is signed.
  for (const unsigned char c : file.string()) {
    const bool plain = std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
    // A space is byte 0x20 and becomes %20, so "talk one.wav" is sent as talk%20one.wav. An
    // absolute path brings its own leading slash, which is why "/media" ends without one.
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

// The same path is asked for before and after playback_source: 403 first, 200 later, so the
// command makes the difference and not the token.
TEST(DevServerMedia, ServesGrantedFilesOnlyBehindTheToken) {
  TempDir dir;
  const fs::path ui = dir / "ui";
  const fs::path data = dir / "data";
  fs::create_directories(ui);
  write_file(ui / "index.html", "<!doctype html><title>page</title>");
  const fs::path media = dir / "rec" / "talk one.wav";
  fs::create_directories(media.parent_path());
  fs::copy_file(deps_dir() / "samples" / "jfk.wav", media);  // granted only as real audio
  const std::string media_bytes = read_file(media);
  // A neighbour in the same folder shows that the grant covers one file and not its directory.
  write_file(dir / "rec" / "other.wav", "RIFFother");

  DevServerProcess server({"--port", "0", "--data-dir", data.string(), "--ui-dir", ui.string()});
  ASSERT_TRUE(server.ready());
  insert_job(data / "library.sqlite3", "j1", media);
  httplib::Client client("127.0.0.1", server.port());
  const std::string token = "?token=" + server.token();

  // Not handed to the page yet: refused, as is any request without the token.
  auto early = client.Get(media_path(media) + token);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 403);
  auto nameless = client.Get(media_path(media));
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->status, 401);

  auto source = client.Post("/invoke/playback_source", {{"Authorization", "Bearer " + server.token()}},
                            R"({"jobId":"j1"})", "application/json");
  ASSERT_TRUE(source);
  ASSERT_EQ(source->status, 200) << source->body;

  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string body;
  };
  // Both ends of a Range count, so bytes=4-7 is four bytes, substr(4, 4). The dot-dot path stays
  // unnormalised, since joining fs::path parts keeps "..".
  const std::vector<Case> cases = {
      {"whole file", media_path(media) + token, {}, 200, media_bytes},
      {"a range", media_path(media) + token, {{"Range", "bytes=4-7"}}, 206, media_bytes.substr(4, 4)},
      {"past the end", media_path(media) + token, {{"Range", fmt::format("bytes={}-", media_bytes.size() + 10)}}, 416, ""},
      {"wrong token", media_path(media) + "?token=" + std::string(64, 'a'), {}, 401, ""},
      {"a file beside it", media_path(dir / "rec" / "other.wav") + token, {}, 403, ""},
      {"dot-dot to it from elsewhere", "/media" + (dir / "rec" / ".." / "rec" / "other.wav").string() + token, {}, 403, ""},
  };
  for (const Case& c : cases) {
    auto res = client.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // Bodies are compared for successes only; refusals are judged by status.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res->body, c.body) << c.what;
    }
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace talvora_test
