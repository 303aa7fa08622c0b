// Real transcriptions through the development server, as the front end drives them: HTTP commands,
// server-sent events, the real worker, ffmpeg, Silero VAD and whisper base.en.
#include <httplib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/conn.hpp"
#include "devserver/devserver_process.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace pipeline_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using talvora_test::DevServerProcess;

// A text field of an event, "" when the event or the field is missing (a wait that timed out).
std::string field(const Json& e, const char* key) {
  if (!e.is_object() || !e.contains(key) || !e[key].is_string()) return {};
  return e[key].get<std::string>();
}

// The events of the server, one parsed `transcription-event` payload at a time.
class EventLog {
 public:
  EventLog(int port, const std::string& token) : client_("127.0.0.1", port) {
    client_.set_read_timeout(std::chrono::seconds(600));
    thread_ = std::thread([this, token] {
      client_.Get("/events?token=" + token, [this](const char* data, std::size_t n) {
        std::lock_guard lock(mutex_);
        buffer_.append(data, n);
        for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
          parse_frame(buffer_.substr(0, end));
          buffer_.erase(0, end + 2);
        }
        changed_.notify_all();
        return !stopping_;
      });
    });
  }
  ~EventLog() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    client_.stop();
    thread_.join();
  }

  // The job's events so far.
  std::vector<Json> of(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (field(e, "job_id") == job_id) out.push_back(e);
    return out;
  }
  // Waits until one of the job's events matches; gives it (null on timeout).
  Json wait(const std::string& job_id, const std::function<bool(const Json&)>& match,
            std::chrono::seconds timeout = 500s) {
    std::unique_lock lock(mutex_);
    Json found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (field(e, "job_id") == job_id && match(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  Json wait_final(const std::string& job_id) {
    return wait(job_id, [](const Json& e) {
      const std::string kind = field(e, "event");
      return kind == "done" || kind == "error" || kind == "cancelled";
    });
  }

 private:
  void parse_frame(const std::string& frame) {
    std::istringstream lines(frame);
    std::string line, name, data;
    while (std::getline(lines, line)) {
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) data += line.substr(6);
    }
    if (data.empty()) return;
    Json payload = Json::parse(data, nullptr, false);
    if (payload.is_discarded()) return;
    // The frame carries the event name, or an envelope with it.
    if (name.empty() && payload.contains("event") && payload.contains("payload")) {
      name = payload["event"];
      payload = payload["payload"];
    }
    if (name == "transcription-event" && payload.is_object()) events_.push_back(std::move(payload));
  }

  httplib::Client client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;
  std::vector<Json> events_;
  bool stopping_ = false;
  std::thread thread_;
};

// The pid of the server that runs over `data_dir`, found by its command line.
pid_t server_pid(const fs::path& data_dir) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("morvane-devserver") != std::string::npos &&
        cmdline.find(data_dir.string()) != std::string::npos)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// ffmpeg processes whose parent is `pid`.
int ffmpeg_children(pid_t pid) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && comm == "ffmpeg" && state != "Z") ++n;
  }
  return n;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string jfk = (talvora_test::deps_dir() / "samples" / "jfk.wav").string();
    auto make = [&](const std::string& name, int seconds) {
      auto path = new fs::path(fs::temp_directory_path() /
                               ("pipeline-e2e-" + name + "-" + std::to_string(::getpid()) + ".mp3"));
      const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -stream_loop " +
                              std::to_string(seconds / 11 + 1) + " -i '" + jfk + "' -t " + std::to_string(seconds) +
                              " -ac 1 -ar 16000 -c:a libmp3lame -b:a 32k '" + path->string() + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      return path;
    };
    // 40 minutes: long enough to stop it while it is decoded.
    long_media_ = make("long", 2400);
    // About a minute of speech: several recognition chunks, quickly reached.
    medium_media_ = make("medium", 66);
  }
  static void TearDownTestSuite() {
    for (fs::path** p : {&long_media_, &medium_media_}) {
      std::error_code ec;
      fs::remove(**p, ec);
      delete *p;
      *p = nullptr;
    }
  }

  void SetUp() override {
    models_ = dir_ / "models";
    ui_ = dir_ / "ui";
    data_ = dir_ / "data";
    fs::create_directories(models_);
    fs::create_directories(ui_);
    talvora_test::write_file(ui_ / "index.html", "<!doctype html><title>t</title>");
    // The only speech model installed is "whisper-small", so the model choice asks for its file, which
    // holds the real base.en weights here.
    fs::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin", models_ / "ggml-small-q5_1.bin");
    fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx", models_ / "silero-vad-v5.onnx");
    env_.set("TALVORA_MODELS_DIR", models_.string());
    // The server is not a test executable: give it the one known leak of the ONNX runtime library,
    // so its exit status tells about our own leaks only.
    talvora_test::write_file(dir_ / "lsan.supp", "leak:libonnxruntime.so\n");
    env_.set("LSAN_OPTIONS", "suppressions=" + (dir_ / "lsan.supp").string() + ":print_suppressions=0");
  }

  // Stops the server; its exit status, with the end of its log when it is not 0.
  static void expect_clean_stop(DevServerProcess& server) {
    const int status = server.stop();
    const std::string log = server.log();
    EXPECT_EQ(status, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  std::unique_ptr<DevServerProcess> start_server() {
    auto server = std::make_unique<DevServerProcess>(
        std::vector<std::string>{"--port", "0", "--data-dir", data_.string(), "--ui-dir", ui_.string()});
    return server;
  }

  static Json invoke(const DevServerProcess& server, const std::string& name, const Json& args, int* status = nullptr) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(std::chrono::seconds(120));
    auto res = client.Post("/invoke/" + name, {{"Authorization", "Bearer " + server.token()}}, args.dump(),
                           "application/json");
    if (!res) {
      ADD_FAILURE() << name << ": no answer";
      return Json();
    }
    if (status) *status = res->status;
    EXPECT_TRUE(status || res->status == 200) << name << ": " << res->status << " " << res->body;
    return Json::parse(res->body, nullptr, false);
  }

  static std::string enqueue(const DevServerProcess& server, const fs::path& media) {
    const Json id = invoke(server, "enqueue_job", {{"request", {{"path", media.string()}}}});
    return id.is_string() ? id.get<std::string>() : std::string();
  }

  static Json job(const DevServerProcess& server, const std::string& id) {
    return invoke(server, "get_job", {{"jobId", id}});
  }

  static inline fs::path* long_media_ = nullptr;
  static inline fs::path* medium_media_ = nullptr;
  talvora_test::TempDir dir_;
  fs::path models_, ui_, data_;
  talvora_test::EnvGuard env_;
};

TEST_F(EndToEnd, ImportedRecordingBecomesAStoredTranscript) {
  auto server = start_server();
  ASSERT_TRUE(server->ready());
  EventLog events(server->port(), server->token());
  std::this_thread::sleep_for(200ms);  // the stream is subscribed

  const fs::path jfk = talvora_test::deps_dir() / "samples" / "jfk.wav";
  const std::string id = enqueue(*server, jfk);
  ASSERT_FALSE(id.empty());
  const Json final = events.wait_final(id);
  ASSERT_EQ(field(final, "event"), "done") << final.dump() << "\n" << server->log();

  const Json detail = job(*server, id);
  EXPECT_EQ(detail["job"]["status"], "done");
  EXPECT_EQ(detail["job"]["detected_language"], "en");
  std::string text;
  for (const auto& s : detail["segments"]) {
    text += (text.empty() ? "" : " ") + s["text"].get<std::string>();
    const std::string t = s["text"];
    EXPECT_TRUE(t.ends_with(".") || t.ends_with("?") || t.ends_with("!") || t.ends_with(",")) << t;
    const Json words = Json::parse(s["words_json"].get<std::string>());
    ASSERT_FALSE(words.empty());
    for (const auto& w : words) {
      EXPECT_GE(w["start"].get<double>(), 0.0);
      EXPECT_LE(w["end"].get<double>(), 11.1);
      EXPECT_LE(w["start"].get<double>(), w["end"].get<double>());
    }
  }
  EXPECT_EQ(talvora_test::words_of(text), talvora_test::words_of(talvora_test::kJfkText)) << text;
  EXPECT_FALSE(detail["speakers"].empty());

  // Progress stages in the pipeline's order, each from 0 up, and done last.
  const std::vector<std::string> order = {"decode", "vad", "diarize", "transcribe", "ingesting"};
  // After "done" only the background search indexing of the stored transcript may speak: its
  // "embed" progress, or its "search-index" error where no embedding model can be had.
  std::vector<std::string> stages;
  bool done = false;
  for (const auto& e : events.of(id)) {
    const std::string kind = field(e, "event");
    if (done) {
      const bool indexing = (kind == "progress" && e.value("stage", "") == "embed") ||
                            (kind == "error" && e.value("code", "") == "search-index");
      EXPECT_TRUE(indexing) << "after done: " << e.dump();
      continue;
    }
    if (kind == "done") done = true;
    if (kind != "progress") continue;
    const std::string stage = e["stage"];
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_TRUE(done);
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "decode");
  EXPECT_NE(std::find(stages.begin(), stages.end(), "transcribe"), stages.end());
  std::size_t at = 0;
  for (const auto& s : stages) {
    auto pos = std::find(order.begin(), order.end(), s);
    ASSERT_NE(pos, order.end()) << s;
    const std::size_t index = static_cast<std::size_t>(pos - order.begin());
    EXPECT_GE(index, at) << "stage " << s << " out of order";
    at = index;
  }
  expect_clean_stop(*server);
}

TEST_F(EndToEnd, CancelWhileQueuedWhileDecodingAndWhileRecognising) {
  auto server = start_server();
  ASSERT_TRUE(server->ready());
  EventLog events(server->port(), server->token());
  std::this_thread::sleep_for(200ms);
  const pid_t pid = server_pid(data_);
  ASSERT_GT(pid, 0);

  // While decoding: cancelled as soon as the decode begins.
  const std::string decoding = enqueue(*server, *long_media_);
  const std::string queued = enqueue(*server, *long_media_);
  ASSERT_FALSE(events.wait(decoding, [](const Json& e) { return field(e, "stage") == "decode"; }).is_null());
  EXPECT_EQ(invoke(*server, "cancel_job", {{"jobId", queued}}), Json(true));  // still waiting behind it
  EXPECT_EQ(invoke(*server, "cancel_job", {{"jobId", decoding}}), Json(true));
  EXPECT_EQ(field(events.wait_final(decoding), "event"), "cancelled");
  bool decoded = false;
  for (const auto& e : events.of(decoding)) decoded |= field(e, "stage") == "decode" && e.value("percent", 0.0) == 100.0;
  EXPECT_FALSE(decoded) << "the decode ended before the cancel reached it";

  // While recognising.
  const std::string recognising = enqueue(*server, *medium_media_);
  ASSERT_FALSE(events.wait(recognising, [](const Json& e) { return field(e, "stage") == "transcribe"; }).is_null())
      << server->log();
  EXPECT_EQ(invoke(*server, "cancel_job", {{"jobId", recognising}}), Json(true));
  EXPECT_EQ(field(events.wait_final(recognising), "event"), "cancelled");
  // The row could show the cancel before the job ended.
  std::vector<std::string> ends;
  for (const auto& e : events.of(recognising))
    if (field(e, "event") == "cancelling" || field(e, "event") == "cancelled") ends.push_back(field(e, "event"));
  EXPECT_EQ(ends, (std::vector<std::string>{"cancelling", "cancelled"}));

  for (const auto& id : {queued, decoding, recognising}) {
    const Json detail = job(*server, id);
    EXPECT_EQ(detail["job"]["status"], "cancelled") << id;
    EXPECT_TRUE(detail["segments"].empty()) << id;
  }
  EXPECT_EQ(ffmpeg_children(pid), 0);
  expect_clean_stop(*server);
}

TEST_F(EndToEnd, KilledDuringAJobThenRetriedAfterRestart) {
  // The job's own copy: replaced by a short recording before the retry, so the retry stays quick.
  const fs::path talk = dir_ / "talk.mp3";
  fs::copy_file(*medium_media_, talk);
  std::string id;
  {
    auto server = start_server();
    ASSERT_TRUE(server->ready());
    EventLog events(server->port(), server->token());
    std::this_thread::sleep_for(200ms);
    id = enqueue(*server, talk);
    ASSERT_FALSE(events.wait(id, [](const Json& e) { return field(e, "stage") == "transcribe"; }).is_null())
        << server->log();
    const pid_t pid = server_pid(data_);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The harness reaps it when it goes away.
  }
  {
    auto server = start_server();
    ASSERT_TRUE(server->ready());
    EventLog events(server->port(), server->token());
    std::this_thread::sleep_for(200ms);
    // Start-up recovery has run by the time the job is read (it is the first task setup starts).
    Json detail;
    for (int i = 0; i < 100; ++i) {
      detail = job(*server, id);
      if (detail["job"]["status"] != "running") break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(detail["job"]["status"], "error");
    EXPECT_EQ(detail["job"]["error_code"], "interrupted");

    fs::copy_file(talvora_test::deps_dir() / "samples" / "jfk.mp3", talk, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(invoke(*server, "retry_job", {{"jobId", id}}).is_null());
    EXPECT_EQ(field(events.wait_final(id), "event"), "done") << server->log();
    EXPECT_FALSE(job(*server, id)["segments"].empty());
    expect_clean_stop(*server);
  }
  auto conn = talvora_offline_lib::db::Conn::open(data_ / "library.sqlite3");
  ASSERT_TRUE(conn) << conn.error();
  auto st = conn->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->get<std::string>(0).value_or(""), "ok");
}

}  // namespace
}  // namespace pipeline_test
