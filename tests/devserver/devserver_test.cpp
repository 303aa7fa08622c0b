// The development server as scripts and the browser use it: the real binary over a temporary data
// folder, spoken to over HTTP.
#include <httplib.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <iterator>
#include <utility>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "devserver_process.hpp"
#include "support/document_fixtures.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace talvora_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A job link in the form the page receives it; StreamsEveryEventToEveryOpenStream hands it over
// through the test hook.
constexpr std::string_view kJobLink = "morvane://job/0b3c9f0e-5d1a-4c2b-9a7e-3f2d1c0b9a8e?t=12.5";

// A small built front end, plus a secret beside it that no request may reach.
struct Site {
  // `dir` has to stay first: members are initialised in order of declaration, and `ui` and `data`
  // are built from it.
  TempDir dir;
  fs::path ui = dir / "ui";
  fs::path data = dir / "data";
  Site() {
    fs::create_directories(ui / "assets");
    fs::create_directories(ui / "guide");
    write_file(ui / "index.html", "<!doctype html><title>page</title>");
    write_file(ui / "assets" / "app-1a2b3c4d.js", "export const x = 1;");
    write_file(ui / "guide" / "index.html", "<p>guide</p>");
    write_file(ui / "about.html", "<p>about</p>");
    write_file(dir / "secret.txt", "secret");
    // The link's name lies inside the served folder while its target lies outside, so a check of
    // the request path alone would let it through.
    fs::create_symlink(dir / "secret.txt", ui / "leak.txt");
  }
  // Port 0 lets the system pick a free port, so tests can run side by side; the chosen one is read
  // from the ready line. The `/__test/` routes need `test_hooks`.
  std::vector<std::string> args(bool test_hooks = true) const {
    std::vector<std::string> a{"--port", "0", "--data-dir", data.string(), "--ui-dir", ui.string()};
    if (test_hooks) a.push_back("--test-hooks");
    return a;
  }
};

// The header form of the token. Event and media requests may carry it in the query instead.
httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Follows one event stream on its own thread and keeps everything it received.
class EventReader {
 public:
  // The thread starts in the constructor's body, after the mutex, the condition variable and the
  // buffer it uses have been built. Path and headers are moved into the lambda because the thread
  // outlives the constructor's parameters.
  EventReader(int port, std::string path, httplib::Headers headers = {}) : client_("127.0.0.1", port) {
    // An event stream may be silent for long stretches; this allows a minute without data before
    // the client gives up.
    client_.set_read_timeout(std::chrono::seconds(60));
    thread_ = std::thread([this, path = std::move(path), headers = std::move(headers)] {
      // The receiver runs for each chunk as it arrives, and returning true keeps the stream open.
      // Get itself returns only once the stream has ended, so everything after it is the end of
      // the stream.
      auto res = client_.Get(path, headers, [this](const char* data, std::size_t n) {
        std::lock_guard lock(mutex_);
        text_.append(data, n);
        changed_.notify_all();
        return true;
      });
      std::lock_guard lock(mutex_);
      // A request that got no answer is recorded as -1, which keeps it apart from the initial 0,
      // meaning that the stream is still open.
      status_ = res ? res->status : -1;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~EventReader() {
    // Stopping the client first breaks off the blocked Get. A join without it would wait for the
    // server to end the stream or for the read timeout.
    client_.stop();
    thread_.join();
  }
  // True once the received text contains `needle`.
  bool wait_for(std::string_view needle) {
    std::unique_lock lock(mutex_);
    // The wait also wakes when the stream ends, so the text is searched once more afterwards: a
    // stream that closed without the needle gives false straight away instead of after 30 seconds.
    // The needle may span several chunks, as the whole text is searched each time.
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return text_.find(needle) != std::string::npos || ended_; }) &&
           text_.find(needle) != std::string::npos;
  }
  int wait_status() {
    std::unique_lock lock(mutex_);
    // The result of the wait is not looked at: a stream still open after 30 seconds answers 0,
    // which no expected HTTP status equals.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_; });
    return status_;
  }
  std::string text() {
    // Returns a copy made under the lock, since the reader thread may be appending at the same
    // time.
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  httplib::Client client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  int status_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

// The listening sockets of the port in /proc/net/tcp{,6}: "<hex address>" each.
std::vector<std::string> listening_addresses(int port) {
  // Both tables are read, so a listener on IPv6 would show up as an additional entry and break the
  // comparison with a single address.
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // The port is written in hexadecimal after the last colon: 1F90 is 8080. What stands before
      // it is the address, eight hex digits for IPv4 and 32 for IPv6.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

TEST(DevServer, PrintsReadyLineListensOnLoopbackOnlyAndStopsCleanly) {
  Site site;
  DevServerProcess server(site.args(/*test_hooks=*/false));
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(listening_addresses(server.port()), std::vector<std::string>{"0100007F"});  // 127.0.0.1

  // A second server cannot take the same port: each run has its own.
  auto second = run_devserver_to_end({"--port", std::to_string(server.port()), "--data-dir",
                                      (site.dir / "data2").string(), "--ui-dir", site.ui.string()});
  // Exit status 1 marks a failure while starting; refused arguments give 2, as
  // RefusesBadCommandLines expects.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("bind 127.0.0.1:" + std::to_string(server.port())), std::string::npos) << second.err;

  // Without --test-hooks the test route does not exist.
  httplib::Client client("127.0.0.1", server.port());
  // The right token is sent along, so the 404 comes from the absent route and not from a failed
  // token check.
  auto hook = client.Post("/__test/open-link", bearer(server.token()), R"({"url":"x"})", "application/json");
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->status, 404);

  EXPECT_EQ(server.stop(), 0) << server.log();
  // Looked at after the stop: the server has created its library under the given data folder.
  EXPECT_TRUE(fs::exists(site.data / "library.sqlite3"));
}

TEST(DevServer, RefusesCommandAndEventRequestsWithoutTheToken) {
  Site site;
  DevServerProcess server(site.args());
  ASSERT_TRUE(server.ready());
  httplib::Client client("127.0.0.1", server.port());
  // As long as a real token and made of valid hex digits, so it can be refused for its value only.
  const std::string wrong(64, 'a');
  const std::string& token = server.token();

  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
  };
  // The tokens of 63 and 65 characters would pass a comparison that looked at a common prefix
  // only. The query token of the sixth case is the right one, so its refusal shows that the
  // command route ignores the query.
  const std::vector<Case> cases = {
      {"no header", "POST", "/invoke/take_pending_job_links", {}},
      {"wrong token", "POST", "/invoke/take_pending_job_links", bearer(wrong)},
      {"token cut short", "POST", "/invoke/take_pending_job_links", bearer(token.substr(0, 63))},
      {"token with more after it", "POST", "/invoke/take_pending_job_links", bearer(token + "0")},
      {"other scheme", "POST", "/invoke/take_pending_job_links", {{"Authorization", "Basic " + token}}},
      {"query token is for events only", "POST", "/invoke/take_pending_job_links?token=" + token, {}},
      {"test hook", "POST", "/__test/open-link", {}},
      {"events without token", "GET", "/events", {}},
      {"events with wrong query token", "GET", "/events?token=" + wrong, {}},
      {"events with wrong header", "GET", "/events", bearer(wrong)},
  };
  for (const Case& c : cases) {
    // The POST cases all send a well-formed body, which leaves the missing or wrong credentials as
    // the reason for the 401.
    auto res = c.method == "GET" ? client.Get(c.path, c.headers) : client.Post(c.path, c.headers, "{}", "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 401) << c.what;
  }
}

TEST(DevServer, InvokesCommandsThroughTheCommandTable) {
  Site site;
  DevServerProcess server(site.args());
  ASSERT_TRUE(server.ready());
  httplib::Client client("127.0.0.1", server.port());

  struct Case {
    std::string name;  // as it appears in the path (percent-encoded where needed)
    std::string body;
    int status;
    Json answer;
  };
  // The path is percent-decoded before the lookup: plugin%3Aupdater%7Cdownload appears in the
  // answer as plugin:updater|download. Names are case-sensitive, and a plugin command that is not
  // allowed gets another message than an unknown command.
  const std::vector<Case> cases = {
      {"take_pending_job_links", "{}", 200, Json::array()},
      {"take_pending_job_links", "", 200, Json::array()},
      {"x", "{}", 400, Json{{"error", "Command x not found"}}},
      {"Take_Pending_Job_Links", "{}", 400, Json{{"error", "Command Take_Pending_Job_Links not found"}}},
      {"plugin%3Aupdater%7Cdownload", "{}", 400, Json{{"error", "Command plugin:updater|download not allowed by ACL"}}},
      {"plugin%3Ashell%7Copen", "{}", 400, Json{{"error", "Command plugin:shell|open not allowed by ACL"}}},
      {"plugin%3Aapp%7Cversion", "{}", 200, Json(TALVORA_VERSION)},
  };
  for (const Case& c : cases) {
    auto res = client.Post("/invoke/" + c.name, bearer(server.token()), c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.name;
    // With exceptions turned off, an unreadable body parses to a discarded value, which fails the
    // comparison with the case's name instead of throwing out of the test.
    EXPECT_EQ(Json::parse(res->body, nullptr, false), c.answer) << c.name;
  }

  // A body the command cannot read fails inside the table, with its text.
  auto bad = client.Post("/invoke/take_pending_job_links", bearer(server.token()), "{", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  const Json error = Json::parse(bad->body, nullptr, false);
  ASSERT_TRUE(error.contains("error") && error["error"].is_string()) << bad->body;
  // Only the start of the message is pinned; the parser's own wording may follow it.
  EXPECT_TRUE(error["error"].get<std::string>().starts_with("invalid payload for command `take_pending_job_links`"))
      << bad->body;
}

TEST(DevServer, KeepsApiKeysInMemoryWithoutAKeyring) {
  // No session bus to reach: a server that went to the desktop keyring would fail to store the key.
  Site site;
  // The server cannot be copied or moved, so emplace builds it in place. The optional lets it
  // outlive the inner block, whose guard has to cover the spawn only: the child receives its
  // environment at that moment.
  std::optional<DevServerProcess> started;
  {
    EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (site.dir / "no-bus").string());
    started.emplace(site.args(false));
  }
  DevServerProcess& server = *started;
  ASSERT_TRUE(server.ready());
  httplib::Client client("127.0.0.1", server.port());
  auto invoke = [&](const std::string& name, const Json& body) {
    auto res = client.Post("/invoke/" + name, bearer(server.token()), body.dump(), "application/json");
    EXPECT_TRUE(res) << name;
    // A missing answer becomes status -1, which equals none of the expected pairs, so the checks
    // below fail without reading an empty result.
    return res ? std::pair(res->status, Json::parse(res->body, nullptr, false)) : std::pair(-1, Json());
  };
  const Json provider = {{"request", {{"provider", "openai_compat"}}}};
  // The same question is asked before storing, after storing and after clearing, so an answer that
  // never changed could not pass.
  EXPECT_EQ(invoke("has_llm_api_key", provider), std::pair(200, Json(false)));
  EXPECT_EQ(invoke("set_llm_api_key", {{"request", {{"provider", "openai_compat"}, {"key", "sk-in-memory"}}}}),
            std::pair(200, Json(nullptr)));
  EXPECT_EQ(invoke("has_llm_api_key", provider), std::pair(200, Json(true)));
  EXPECT_EQ(invoke("clear_llm_api_key", provider), std::pair(200, Json(nullptr)));
  EXPECT_EQ(invoke("has_llm_api_key", provider), std::pair(200, Json(false)));
  // Nothing of the key reached the data folder.
  for (const auto& entry : fs::recursive_directory_iterator(site.data)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find("sk-in-memory"), std::string::npos) << entry.path();
  }
}

TEST(DevServer, RefusesOversizedBodiesBeforeRunningAnything) {
  Site site;
  DevServerProcess server(site.args());
  ASSERT_TRUE(server.ready());
  httplib::Client client("127.0.0.1", server.port());
  // 17 << 20 is 17,825,792 filler bytes inside otherwise valid JSON, so the size is what gets
  // refused.
  const std::string huge = "{\"x\":\"" + std::string(std::size_t{17} << 20, 'a') + "\"}";
  auto res = client.Post("/invoke/take_pending_job_links", bearer(server.token()), huge, "application/json");
  // An answer has to arrive at all: a connection dropped in the middle of the upload would give no
  // result here.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST(DevServer, StreamsEveryEventToEveryOpenStream) {
  Site site;
  DevServerProcess server(site.args());
  ASSERT_TRUE(server.ready());
  // One stream with the token in the query (as EventSource opens it), one with the header.
  EventReader by_query(server.port(), "/events?token=" + server.token());
  EventReader by_header(server.port(), "/events", bearer(server.token()));
  // Both streams must have said they are connected before anything is sent; an event sent earlier
  // could go out before a stream was listening.
  ASSERT_TRUE(by_query.wait_for(": connected\n"));
  ASSERT_TRUE(by_header.wait_for(": connected\n"));

  httplib::Client client("127.0.0.1", server.port());
  // The run-event handler signals a handed-over job link.
  auto link = client.Post("/__test/open-link", bearer(server.token()),
                          Json{{"url", std::string(kJobLink)}}.dump(), "application/json");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 200) << link->body;
  // A page's own event reaches every page, payload intact.
  auto emitted = client.Post("/invoke/plugin%3Aevent%7Cemit", bearer(server.token()),
                             R"({"event":"open-meeting-notes","payload":{"note":"a\nb","n":1}})", "application/json");
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->status, 200) << emitted->body;

  // The two events are expected as one unbroken text, which also fixes their order. The line break
  // inside the note stays the JSON escape \n, so the payload keeps to one data line; a real line
  // break would cut the event in two.
  const std::string expected =
      "event: open-job-link\ndata: null\n\n"
      "event: open-meeting-notes\ndata: {\"note\":\"a\\nb\",\"n\":1}\n\n";
  for (EventReader* reader : {&by_query, &by_header}) {
    ASSERT_TRUE(reader->wait_for(expected)) << reader->text();
  }

  // Stopping the server ends the streams instead of hanging on them.
  EXPECT_EQ(server.stop(), 0) << server.log();
  // Known only when Get has returned, so a status of 200 also shows that the stream was ended by
  // the stop and not left hanging.
  EXPECT_EQ(by_query.wait_status(), 200);
  // The stream's address carried the token; the request log must not.
  EXPECT_NE(server.log().find("path=\"/events\""), std::string::npos);
  // The token is searched for in the whole log, whatever line might carry it. The check before it
  // shows that the requests were logged at all.
  EXPECT_EQ(server.log().find(server.token()), std::string::npos);
}

// The assistant access command answers the stored record, and an assistant's meeting write reaches
// every page as `assistant-meeting-changed`.
TEST(DevServer, AnswersAssistantAccessAndStreamsAssistantMeetingChanges) {
  Site site;
  fs::create_directories(site.data);
  // Written before the start, so the server finds the record when it first needs it. The folder is
  // made by hand because no server has created it yet.
  write_file(site.data / "settings.json",
             R"({"assistant_access":{"enabled":true,"all_folders":true,"edit_profile":"clean"}})");
  DevServerProcess server(site.args());
  ASSERT_TRUE(server.ready());
  EventReader events(server.port(), "/events?token=" + server.token());
  ASSERT_TRUE(events.wait_for(": connected\n"));

  httplib::Client client("127.0.0.1", server.port());
  auto access = client.Post("/invoke/get_assistant_access", bearer(server.token()), "{}", "application/json");
  ASSERT_TRUE(access);
  EXPECT_EQ(access->status, 200) << access->body;
  // Compared as raw text, which fixes the order of the keys too. The stored record names three
  // fields; folder_ids, unfiled, meeting_follow_up and follow_up_command come back with their
  // defaults.
  EXPECT_EQ(access->body,
            R"({"enabled":true,"folder_ids":[],"all_folders":true,"unfiled":false,"edit_profile":"clean","meeting_follow_up":false,"follow_up_command":""})");

  auto prepared = client.Post("/__test/assistant-call", bearer(server.token()),
                              R"({"name":"prepare_meeting","arguments":{"title":"Planning"}})", "application/json");
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->status, 200) << prepared->body;
  const Json answer = Json::parse(prepared->body);
  // A tool call that fails can still answer 200 and say so in is_error, so the status alone proves
  // little.
  EXPECT_FALSE(answer["is_error"].get<bool>()) << prepared->body;
  // The expected text stops after the opening quote of prep_id, because the id is made by the
  // server. A null job_id goes with a meeting that has no recording yet.
  ASSERT_TRUE(events.wait_for("event: assistant-meeting-changed\ndata: {\"job_id\":null,\"prep_id\":\""))
      << events.text();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// One statement on the server's library from outside; the first column of its first row as text.
std::string library_sql(const fs::path& db_path, const std::string& statement) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  const int rc = sqlite3_step(st);
  // Accepts both outcomes, so one helper serves queries and writes; a statement without a result
  // row gives an empty string.
  EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << sqlite3_errmsg(db);
  // A NULL column yields a null pointer, from which no string may be built. The text belongs to
  // the statement and is copied before finalize frees it.
  if (rc == SQLITE_ROW && sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// An assistant's corrections reach every page as `assistant-edits-changed`; the editor lists them
// and the user undoes, accepts, keeps and rejects them through the edit commands, one at a time and
// all at once; the segment's text, timed words and version and the later edits' word numbers
// follow, and so does the full-text index.
TEST(DevServer, AssistantEditsThroughTheEditCommands) {
  Site site;
  fs::create_directories(site.data);
  write_file(site.data / "settings.json",
             R"({"assistant_access":{"enabled":true,"all_folders":true,"unfiled":true,"edit_profile":"clean"}})");
  DevServerProcess server(site.args());
  ASSERT_TRUE(server.ready());
  const fs::path db = site.data / "library.sqlite3";
  // The row is written straight into the library, already done, so the test needs no speech model.
  // The edit tools find it by the id p1.
  library_sql(db,
              "INSERT INTO jobs (id, name, original_path, duration_seconds, language, diarization_enabled, max_speakers, "
              "model_id, status, created_at, updated_at, source_kind) VALUES ('p1', 'Call', '/r/p1.wav', 9.0, 'en', 0, 1, "
              "'parakeet-ultra', 'done', 1000, 1000, 'audio')");
  library_sql(db,
              "INSERT INTO segments (id, job_id, position, start_seconds, end_seconds, speaker_key, text, words_json) "
              "VALUES (41, 'p1', 0, 0.0, 4.0, 'SPEAKER_00', 'the quick cat and the quick dog', '[" +
                  [] {
                    // Half a second per word, as the pipeline stores them.
                    std::string words;
                    // Word numbers count from 0: "quick" stands at 1 and again at 5, so an edit
                    // has to name its word by number and not by text alone.
                    const char* texts[] = {"the", "quick", "cat", "and", "the", "quick", "dog"};
                    // Word i runs from i * 0.5 to i * 0.5 + 0.5, so word 2, "cat", takes 1.00 to
                    // 1.50. The comma goes before all words but the first to keep the array valid.
                    for (int i = 0; i < 7; ++i)
                      words += std::string(i ? "," : "") + R"({"word":")" + texts[i] + R"(","start":)" +
                               std::to_string(i * 0.5) + R"(,"end":)" + std::to_string(i * 0.5 + 0.5) +
                               R"(,"confidence":0.95})";
                    return words;
                  }() +
                  "]')");
  EventReader events(server.port(), "/events?token=" + server.token());
  ASSERT_TRUE(events.wait_for(": connected\n"));
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(std::chrono::seconds(120));
  // Plays the assistant: the hook runs the named tool and the lambda hands back its text, which is
  // what the searches below work on.
  auto call = [&](const Json& request) {
    auto res = client.Post("/__test/assistant-call", bearer(server.token()), request.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : httplib::to_string(res.error()));
    return res ? Json::parse(res->body)["text"].get<std::string>() : std::string();
  };
  // Plays the page: it uses the ordinary command route, so the user's decisions take the same way
  // as in the browser.
  auto invoke = [&](const std::string& command, const Json& args) {
    auto res = client.Post("/invoke/" + command, bearer(server.token()), args.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << command << ": " << (res ? res->body : "");
    return res ? Json::parse(res->body, nullptr, false) : Json();
  };

  const std::string review = call({{"name", "review_transcript"}, {"arguments", {{"job_id", "p1"}}}});
  const auto at = review.find("base_version: ");
  ASSERT_NE(at, std::string::npos) << review;
  // "base_version: " is 14 characters long, so the version starts right behind it and is taken as
  // 16 characters. The proposal has to send it back to say which state of the transcript its word
  // numbers refer to.
  const std::string version = review.substr(at + 14, 16);
  // Sent out of word order (5, 1, 2) on purpose-neutral ground: all three numbers refer to the
  // text as it was reviewed. The two one-for-one changes are applied, while "cat" to "fat cat",
  // which adds a word, waits for the user.
  const std::string answer = call(
      {{"name", "propose_edits"},
       {"arguments", {{"job_id", "p1"}, {"base_version", version},
                      {"edits", Json::array({{{"segment_id", 41}, {"w", 5}, {"old", "quick"}, {"new", "quack"}},
                                             {{"segment_id", 41}, {"w", 1}, {"old", "quick"}, {"new", "slick"}},
                                             {{"segment_id", 41}, {"w", 2}, {"old", "cat"}, {"new", "fat cat"}}})}}}});
  ASSERT_NE(answer.find("2 applied, 1 waiting"), std::string::npos) << answer;
  ASSERT_TRUE(events.wait_for("event: assistant-edits-changed\ndata: {\"job_id\":\"p1\"}")) << events.text();

  const Json listed = invoke("list_assistant_edits", {{"jobId", "p1"}});
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  // The list keeps the order of the proposal, so entry 0 is "quack" at word 5 and entry 2 is the
  // waiting "fat cat".
  EXPECT_EQ(listed[0]["status"], "applied");
  EXPECT_EQ(listed[2]["status"], "pending");
  // Joins text and edit_version, so one comparison shows both the wording and how often the
  // segment has changed.
  const auto segment = [&] { return library_sql(db, "SELECT text || '|' || edit_version FROM segments WHERE id = 41"); };
  // The stored words, each as text@start-end, with its confidence when it has one.
  const auto words = [&] {
    return library_sql(db,
                       "SELECT group_concat(w, ' ') FROM (SELECT json_extract(value, '$.word') || '@' || "
                       "printf('%.2f-%.2f', json_extract(value, '$.start'), json_extract(value, '$.end')) || "
                       "ifnull('~' || json_extract(value, '$.confidence'), '') AS w FROM segments, "
                       "json_each(segments.words_json) WHERE segments.id = 41 ORDER BY json_each.key)");
  };
  // Two edits applied in one proposal count as a single change of the segment, so the version is
  // 1.
  EXPECT_EQ(segment(), "the slick cat and the quack dog|1");
  // A one-for-one change keeps the word's time and has no confidence of its own.
  EXPECT_EQ(words(),
            "the@0.00-0.50~0.95 slick@0.50-1.00 cat@1.00-1.50~0.95 and@1.50-2.00~0.95 the@2.00-2.50~0.95 "
            "quack@2.50-3.00 dog@3.00-3.50~0.95");

  // The undo takes "quack" back, accept-all then finds the one pending edit, and keep-all the one
  // applied edit that is left, "slick". That is why both bulk calls report one done.
  EXPECT_EQ(invoke("resolve_assistant_edit", {{"id", listed[0]["id"]}, {"action", "undo"}}), "done");
  EXPECT_EQ(invoke("resolve_all_assistant_edits", {{"jobId", "p1"}, {"action", "accept"}}), Json({{"done", 1}, {"stale", 0}}));
  EXPECT_EQ(invoke("resolve_all_assistant_edits", {{"jobId", "p1"}, {"action", "keep"}}), Json({{"done", 1}, {"stale", 0}}));
  // The undo and the acceptance each raise the version, from 1 to 3; keeping changes no text and
  // does not count. The undone "quick" has its old text and time again but no confidence.
  EXPECT_EQ(segment(), "the slick fat cat and the quick dog|3");
  // The two words that took one word's place share its time.
  EXPECT_EQ(words(),
            "the@0.00-0.50~0.95 slick@0.50-1.00 fat@1.00-1.25 cat@1.25-1.50 and@1.50-2.00~0.95 the@2.00-2.50~0.95 "
            "quick@2.50-3.00 dog@3.00-3.50~0.95");
  // The inner query sorts by id before the statuses are joined, so they come in the order of the
  // proposal.
  EXPECT_EQ(library_sql(db, "SELECT group_concat(status, ',') FROM (SELECT status FROM assistant_edits ORDER BY id)"),
            "undone,kept,accepted");
  // The index is asked for a word that came in and for one that was undone: leaving out either
  // update would make one of the two counts wrong.
  EXPECT_EQ(library_sql(db, "SELECT COUNT(*) FROM fts_segments WHERE fts_segments MATCH 'slick AND fat'"), "1");
  EXPECT_EQ(library_sql(db, "SELECT COUNT(*) FROM fts_segments WHERE fts_segments MATCH 'quack'"), "0");

  // One at a time: an accepted insertion moves the later edit of the segment on by its extra word;
  // keeping and rejecting leave the segment as it is.
  const std::string again = call({{"name", "review_transcript"}, {"arguments", {{"job_id", "p1"}}}});
  // The first version is out of date after the changes above, so the transcript is reviewed again
  // and the new one is sent along.
  const std::string now = again.substr(again.find("base_version: ") + 14, 16);
  // The accepted "fat" has moved what follows by one: "and" is now word 4 and "dog" word 7, where
  // they were 3 and 6.
  const std::string second = call(
      {{"name", "propose_edits"},
       {"arguments", {{"job_id", "p1"}, {"base_version", now},
                      {"edits", Json::array({{{"segment_id", 41}, {"w", 7}, {"old", "dog"}, {"new", "hog"}},
                                             {{"segment_id", 41}, {"w", 4}, {"old", "and"}, {"new", "and then"}},
                                             {{"segment_id", 41}, {"w", 0}, {"old", "the"}, {"new", ""}}})}}}});
  ASSERT_NE(second.find("1 applied, 2 waiting"), std::string::npos) << second;
  EXPECT_EQ(segment(), "the slick fat cat and the quick hog|4");
  // Finds an edit by its new text, which works because no two edits of this test share one.
  const auto id_of = [&](const std::string& new_text) {
    return std::stoll(library_sql(db, "SELECT id FROM assistant_edits WHERE new_text = '" + new_text + "'"));
  };
  const auto start_of = [&](const std::string& new_text) {
    return library_sql(db, "SELECT word_start FROM assistant_edits WHERE new_text = '" + new_text + "'");
  };
  EXPECT_EQ(start_of("hog"), "7");
  // Accepting "and then" at word 4 makes the segment one word longer, so the applied edit behind
  // it moves from word 7 to 8. With the old number, a later undo of "hog" would aim at "quick".
  EXPECT_EQ(invoke("resolve_assistant_edit", {{"id", id_of("and then")}, {"action", "accept"}}), "done");
  EXPECT_EQ(segment(), "the slick fat cat and then the quick hog|5");
  EXPECT_EQ(start_of("hog"), "8");
  // "and" held 1.50 to 2.00; its two successors get a quarter of a second each, and the words
  // behind them keep their times.
  EXPECT_EQ(words(),
            "the@0.00-0.50~0.95 slick@0.50-1.00 fat@1.00-1.25 cat@1.25-1.50 and@1.50-1.75 then@1.75-2.00 "
            "the@2.00-2.50~0.95 quick@2.50-3.00 hog@3.00-3.50");
  EXPECT_EQ(invoke("resolve_assistant_edit", {{"id", id_of("hog")}, {"action", "keep"}}), "done");
  EXPECT_EQ(invoke("resolve_assistant_edit", {{"id", id_of("")}, {"action", "reject"}}), "done");
  // Still version 5: keep and reject only settle the status of an edit.
  EXPECT_EQ(segment(), "the slick fat cat and then the quick hog|5");
  // The first proposal took ids 1 to 3, so id > 3 picks the second one, again in the order it was
  // sent.
  EXPECT_EQ(library_sql(db, "SELECT group_concat(status, ',') FROM (SELECT status FROM assistant_edits WHERE id > 3 ORDER BY id)"),
            "kept,accepted,rejected");
  EXPECT_EQ(library_sql(db, "SELECT COUNT(*) FROM fts_segments WHERE fts_segments MATCH 'then AND hog'"), "1");
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Outside JSON is held to the depth every parse here keeps: a page's event nested 50,000 deep is
// refused with a sentence instead of taking the server down while it is written out.
TEST(DevServer, RefusesDeeplyNestedPayloadsAndKeepsAnswering) {
  Site site;
  DevServerProcess server(site.args());
  ASSERT_TRUE(server.ready());
  // Opened before the deep payloads are posted, so an event that slipped through would be recorded
  // in its text.
  EventReader stream(server.port(), "/events", bearer(server.token()));
  ASSERT_TRUE(stream.wait_for(": connected\n"));
  httplib::Client client("127.0.0.1", server.port());

  const std::size_t depth = 50000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // Covers three places where outside JSON comes in: an event to all pages, an event to one
  // target, and the arguments of an ordinary command.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plugin%3Aevent%7Cemit", R"({"event":"deep","payload":)" + nested + "}"},
      {"plugin%3Aevent%7Cemit_to", R"({"target":"main","event":"deep","payload":)" + nested + "}"},
      {"take_pending_job_links", R"({"x":)" + nested + "}"},
  };
  for (const auto& [name, body] : cases) {
    auto res = client.Post("/invoke/" + name, bearer(server.token()), body, "application/json");
    // No answer at all means that the process died or dropped the connection, so the start of the
    // log goes into the message, cut to 2,000 characters.
    ASSERT_TRUE(res) << name << " took the server down: " << server.log().substr(0, 2000);
    EXPECT_EQ(res->status, 400) << name;
    const Json error = Json::parse(res->body, nullptr, false);
    ASSERT_TRUE(error.contains("error") && error["error"].is_string()) << res->body.substr(0, 200);
    EXPECT_NE(error["error"].get<std::string>().find("recursion limit exceeded"), std::string::npos) << res->body;
  }

  // Still serving, and a payload within the limit still goes through.
  const std::string within = std::string(100, '[') + std::string(100, ']');
  auto ok = client.Post("/invoke/plugin%3Aevent%7Cemit", bearer(server.token()),
                        R"({"event":"shallow","payload":)" + within + "}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  // Seen first for a reason: once the later event has arrived, a "deep" event sent before it would
  // be in the text too, so its absence on the next line means something.
  EXPECT_TRUE(stream.wait_for("event: shallow\n"));
  EXPECT_EQ(stream.text().find("event: deep"), std::string::npos);
}

// Posts one command and answers its JSON (the error object on a refusal).
Json invoke(httplib::Client& client, const DevServerProcess& server, const std::string& name, const Json& args) {
  // The status is not checked here, unlike in the lambdas of the tests above; a refusal comes back
  // as its error object, and the caller's own check prints it.
  auto res = client.Post("/invoke/" + name, bearer(server.token()), args.dump(), "application/json");
  if (!res) return Json{{"error", "no answer"}};
  return Json::parse(res->body, nullptr, false);
}

// The job's row once it has left the queue (or the last row seen when it does not within a minute).
Json finished_job(httplib::Client& client, const DevServerProcess& server, const std::string& id) {
  Json job;
  // 600 rounds with a pause of 100 ms make about a minute, plus the time of the requests
  // themselves.
  for (int i = 0; i < 600; ++i) {
    const Json detail = invoke(client, server, "get_job", Json{{"jobId", id}});
    // When the answer holds no job, the whole answer is kept instead, so a failing test shows the
    // server's error rather than nothing.
    job = detail.is_object() && detail.contains("job") ? detail["job"] : detail;
    // value() throws on anything but an object, hence the check before it; a row without a status
    // counts as unfinished.
    const std::string status = job.is_object() ? job.value("status", "") : "";
    if (status == "done" || status == "error" || status == "cancelled") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return job;
}

// A PDF that crashes the text extractor fails its own job with a sentence; the server goes on
// answering and reads the next PDF.
TEST(DevServer, APdfThatCrashesTheExtractorFailsOnlyItsJob) {
  // Must stand before the server is started, because the child gets a copy of the environment when
  // it is spawned.
  EnvGuard hooks("TALVORA_PDF_TEXT_TEST_HOOKS", "1");  // inherited by the server and its children
  Site site;
  const std::string text = "The quarterly numbers look better than we expected them to.";
  const std::string good = make_text_pdf({text});
  // In a PDF a percent sign opens a comment, so the two files differ only in this trailing marker,
  // and the crash cannot come from the page content.
  write_file(site.dir / "crash.pdf", good + "%talvora-test-abort\n");
  write_file(site.dir / "good.pdf", good);
  DevServerProcess server(site.args());
  ASSERT_TRUE(server.ready());
  httplib::Client client("127.0.0.1", server.port());

  const Json crash = invoke(client, server, "enqueue_document_job", Json{{"request", {{"path", (site.dir / "crash.pdf").string()}}}});
  ASSERT_TRUE(crash.contains("job_id")) << crash.dump();
  const Json failed = finished_job(client, server, crash["job_id"].get<std::string>());
  ASSERT_EQ(failed.value("status", ""), "error") << failed.dump();
  // Signal 6 shows that the extractor was really aborted and its end reported in words; any other
  // error of the job would not match.
  EXPECT_NE(failed.value("error_message", "").find("text extraction stopped with signal 6 (SIGABRT) on this document"),
            std::string::npos)
      << failed.dump();

  const Json next = invoke(client, server, "enqueue_document_job", Json{{"request", {{"path", (site.dir / "good.pdf").string()}}}});
  ASSERT_TRUE(next.contains("job_id")) << next.dump();
  EXPECT_EQ(finished_job(client, server, next["job_id"].get<std::string>()).value("status", ""), "done");
  const Json jobs = invoke(client, server, "list_jobs", Json::object());
  ASSERT_TRUE(jobs.is_array()) << jobs.dump();
  // The failed job stays in the list beside the finished one, so the crash cost neither of the two
  // rows.
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(DevServer, ServesTheFrontEndWithPageFallbackAndNothingOutsideIt) {
  Site site;
  DevServerProcess server(site.args());
  ASSERT_TRUE(server.ready());
  httplib::Client client("127.0.0.1", server.port());
  // Read back from disk, so the cases compare with exactly the bytes the server has to send.
  const std::string page = read_file(site.ui / "index.html");

  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  // Paths that match no file get the page, so addresses like /settings can be opened directly.
  // /about finds about.html, and /guide/ finds the index.html in its folder. The two encoded
  // dot-dot paths and the link name real files outside, yet they are answered like unknown
  // addresses.
  const std::vector<Case> cases = {
      {"/", page, "text/html; charset=utf-8"},
      {"/?token=abc&view=dictation-widget", page, "text/html; charset=utf-8"},
      {"/index.html", page, "text/html; charset=utf-8"},
      {"/settings", page, "text/html; charset=utf-8"},
      {"/assets/app-1a2b3c4d.js", "export const x = 1;", "text/javascript; charset=utf-8"},
      {"/about", "<p>about</p>", "text/html; charset=utf-8"},
      {"/guide/", "<p>guide</p>", "text/html; charset=utf-8"},
      {"/%2e%2e/secret.txt", page, "text/html; charset=utf-8"},
      {"/assets/..%2f..%2fsecret.txt", page, "text/html; charset=utf-8"},
      {"/leak.txt", page, "text/html; charset=utf-8"},  // a link out of the folder
  };
  for (const Case& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    // The attempts to leave the folder get 200 as well, so it is the body that tells the page from
    // the secret.
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    // Checked for all cases, assets included; only the start of the policy is pinned, so more
    // directives can follow.
    EXPECT_TRUE(res->get_header_value("Content-Security-Policy").starts_with("default-src 'self'")) << c.path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << c.path;
  }

  // Without a built front end every page request says so.
  fs::remove(site.ui / "index.html");
  auto missing = client.Get("/settings");
  ASSERT_TRUE(missing);
  // The same address gave 200 a moment ago, so the file is looked for on each request and not kept
  // from the start.
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("not built"), std::string::npos);
}

TEST(DevServer, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Covers both spellings, "--port x" and "--port=x". 65536 is one above the highest port number,
  // 65535. The last case refuses an option that makes sense only together with another.
  const std::vector<Case> cases = {
      {{"--port"}, "--port needs a value"},
      {{"--port", "http"}, "invalid port `http`"},
      {{"--port", "65536"}, "invalid port `65536`"},
      {{"--port=-1"}, "invalid port `-1`"},
      {{"--data-dir="}, "--data-dir needs a value"},
      {{"--verbose"}, "unknown argument `--verbose`"},
      {{"--command-threads", "0"}, "invalid thread count `0`"},
      {{"--command-threads=two"}, "invalid thread count `two`"},
      {{"--x11-clipboard"}, "--x11-clipboard needs --x11-dictation"},
  };
  for (const Case& c : cases) {
    auto run = run_devserver_to_end(c.args);
    // Status 2 stands for a refused command line, apart from the 1 of a port already taken. The
    // usage text must follow the specific message, so both are looked for.
    EXPECT_EQ(run.exit_code, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: morvane-devserver"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace talvora_test
