/*
 * Exercises the model download from its text helpers up to whole transfers against a local HTTPS
 * server. The Download fixture scripts that server's answers, points the download at it through
 * the environment, and collects events in a sink. Tests then compare the result with the files in
 * a temporary models folder, the requests the server saw and the events sent. Special sinks act
 * from inside a progress event, to cancel or to place a file mid-transfer, and a stepping clock
 * makes event spacing predictable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/event_sink.hpp"
#include "models/catalog.hpp"
#include "models/download.hpp"
#include "models/download_text.hpp"
#include "models/published_digest.hpp"
#include "models/https_server.hpp"
#include "platform/fake/fake_system_probe.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"
#include "util/user_file.hpp"

namespace tl = talvora_offline_lib;
namespace models = talvora_offline_lib::models;
using namespace std::chrono_literals;
using talvora_test::HttpsServer;
using talvora_test::ScriptedResponse;
using talvora_test::SeenRequest;
using talvora_test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

// A clock that moves 20 ms each time it is read. The download reads it once per piece of body that
// arrives, so the spacing of its progress events follows the bytes, not the speed of this machine.
class SteppingClock {
 public:
  static constexpr auto kStep = 20ms;
  // fetch_add returns the count before adding, so the first read answers the origin, the second
  // origin + 20 ms, the third origin + 40 ms. The counter is atomic, so reads from several threads
  // each get their own step.
  std::chrono::steady_clock::time_point read() { return origin_ + kStep * reads_.fetch_add(1); }
  // What the last read answered.
  std::chrono::steady_clock::time_point last() const { return origin_ + kStep * (reads_.load() - 1); }

 private:
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  std::atomic<long> reads_ = 0;
};

// Events with the moment they were sent (on `clock` when one is set).
class TimedSink final : public tl::app::EventSink {
 public:
  struct Event {
    std::chrono::steady_clock::time_point at;
    Json payload;
  };
  // A wrong event name fails the test and returns before the event is stored. The stamp uses
  // last() rather than read(), since a read here would move the clock and distort the very spacing
  // being measured.
  void emit(std::string_view name, const Json& payload) override {
    ASSERT_EQ(name, "transcription-event");
    std::lock_guard lock(mutex_);
    events_.push_back({clock_ ? clock_->last() : std::chrono::steady_clock::now(), payload});
  }
  // The sink keeps a bare pointer, so the clock must outlive every event sent after this call.
  void use_clock(const SteppingClock* clock) {
    std::lock_guard lock(mutex_);
    clock_ = clock;
  }
  // Returns copies made under the lock, so a test can go through them without holding the mutex.
  std::vector<Event> of_kind(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.payload["event"] == kind) out.push_back(e);
    }
    return out;
  }
  // Takes no lock of its own: of_kind() locks mutex_, and a std::mutex must not be locked twice by
  // the same thread.
  std::vector<double> percents() const {
    std::vector<double> out;
    for (const auto& e : of_kind("download_progress")) out.push_back(e.payload["percent"].get<double>());
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  const SteppingClock* clock_ = nullptr;
};

const std::string& silero_bytes() {
  // Read from disk at the first call and kept for the whole run. Initialization of a local static
  // is thread-safe, so server callbacks and test bodies may both call this, and lambdas may keep
  // references to the result.
  static const std::string bytes = talvora_test::read_file(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx");
  return bytes;
}

// Serves the file with range support unless a test scripts otherwise.
ScriptedResponse serve_file(const SeenRequest& req, const std::string& body) {
  const std::string range = req.header("range");
  if (range.starts_with("bytes=")) {
    // For "bytes=100-" the substring is "100-", and stoull stops at the dash, giving 100. Only
    // open-ended ranges are understood; an end offset would be ignored.
    const std::size_t from = std::stoull(range.substr(6));
    // An offset equal to the size already asks for nothing, so it is refused as well. This also
    // keeps the range below from ending before it starts. For a body of 1000 bytes and offset 100
    // the header reads "bytes 100-999/1000".
    if (from >= body.size()) return {.status = 416};
    return {.status = 206,
            .headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                              "/" + std::to_string(body.size())}},
            .body = body.substr(from)};
  }
  return {.status = 200, .body = body};
}

// Cancels `cancel` at the first download progress above 0 %.
class CancelOnProgress final : public tl::app::EventSink {
 public:
  // The token is taken by value, and the cancelling test depends on this copy sharing its state
  // with the one in the download options.
  explicit CancelOnProgress(tl::util::runtime::CancellationToken cancel) : cancel_(std::move(cancel)) {}
  void emit(std::string_view, const Json& payload) override {
    // The 0 % report is skipped because it can come before any body byte has arrived, and the test
    // wants a transfer that has really begun.
    if (payload.value("event", "") == "download_progress" && payload.value("percent", 0.0) > 0.0) {
      cancel_.cancel();
      cancelled_ = true;
    }
  }
  bool cancelled() const { return cancelled_; }

 private:
  tl::util::runtime::CancellationToken cancel_;
  std::atomic<bool> cancelled_ = false;
};

// Gives each test its own data folder, event sink, fake disk probe and server. Members are
// destroyed in reverse order, so server_ stands last: it goes away before the mutex and the
// handler its callback uses.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("TALVORA_MODELS_DIR");
    server_ = std::make_unique<HttpsServer>([this](const SeenRequest& r) {
      // The lock is held while the answer is built, so a scripted handler must not call script()
      // itself. With no handler set, every path is answered with the Silero file, whatever its
      // name.
      std::lock_guard lock(handler_mutex_);
      return handler_ ? handler_(r) : serve_file(r, silero_bytes());
    });
    env_.set("TALVORA_MODEL_BASE_URL", server_->base_url());
    probe_->free_disk = 100ull << 30;
  }

  // Takes effect from the next request on, so one test can change the server's behaviour between
  // downloads. Passing nullptr brings back the default file answer.
  void script(HttpsServer::Handler h) {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(h);
  }
  // Built anew at each call, so a test can change its own copy, for instance drop ca_file or swap
  // the sink. The 2 s stall limit bounds how long the stalled-server test has to wait.
  models::DownloadOptions options() {
    return {
        .app_data_dir = data_, .events = &sink_, .probe = probe_, .ca_file = server_->ca_file(), .stall_timeout = 2s};
  }
  std::filesystem::path models() const { return data_ / "models"; }
  std::filesystem::path target() const { return models() / "silero-vad-v5.onnx"; }
  // Where a download of `file_name` is kept until verified: the name an earlier version used when
  // that is there, else this version's temporary file for it (the legacy name when there is none).
  std::filesystem::path partial_of(const std::string& file_name, const std::string& legacy) const {
    if (std::filesystem::exists(models() / legacy)) return models() / legacy;
    std::error_code ec;
    // With the error_code overload a missing folder gives an empty loop instead of an exception.
    // If several temporary files match, the first one found is returned, and directory order is
    // unspecified, so use this only where at most one is expected.
    for (const auto& e : std::filesystem::directory_iterator(models(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(file_name + ".") && tl::util::is_temp_name(name)) return e.path();
    }
    return models() / legacy;
  }
  std::filesystem::path partial() const { return partial_of("silero-vad-v5.onnx", "silero-vad-v5.partial"); }
  // Plants the bytes under the legacy name, which partial_of() looks at first. The folder is
  // created here because tests call this before any download has made it.
  void write_partial(const std::string& bytes) {
    std::filesystem::create_directories(models());
    talvora_test::write_file(models() / "silero-vad-v5.partial", bytes);
  }
  tl::Result<models::DownloadOutcome> download(std::string_view id = "silero-vad",
                                               std::optional<models::DownloadProgressGroup> group = std::nullopt) {
    return models::download_model_file(id, group, options());
  }
  std::string digest() const { return std::string(models::catalog_entry("silero-vad")->sha256); }
  // Every failed download ends by saying where a hand-placed copy goes.
  std::string hint(std::string_view filename = "silero-vad-v5.onnx") const {
    // Starts with a space because it is appended to an error sentence that already ends in a
    // period.
    return " To install it by hand, place the file in the models folder (" + models().string() + ") under the name " +
           std::string(filename) + ".";
  }

  talvora_test::EnvGuard env_;
  TempDir tmp_;
  std::filesystem::path data_ = tmp_.path() / "data";
  TimedSink sink_;
  std::shared_ptr<tl::platform::FakeSystemProbe> probe_ = std::make_shared<tl::platform::FakeSystemProbe>();
  std::mutex handler_mutex_;
  HttpsServer::Handler handler_;
  std::unique_ptr<HttpsServer> server_;
};

TEST(DownloadText, ResolveUrlFromTheEnvironment) {
  const std::string catalog_url = std::string(models::builtin_model_server()) + "/silero-vad-v5.onnx";
  // Surrounding blanks and trailing slashes are dropped from the variable. " / // " has nothing
  // left after that and so counts as unset, like the empty string. "\xff" is not valid UTF-8 and
  // is ignored too, leaving the catalog address.
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, catalog_url},
      {"  https://mirror.example:8443/models/v2/// ", "https://mirror.example:8443/models/v2/silero-vad-v5.onnx"},
      {" / // ", catalog_url},
      {"", catalog_url},
      {"\xff", catalog_url},
  };
  talvora_test::EnvGuard guard;
  for (const auto& [env, expected] : cases) {
    guard.assign("TALVORA_MODEL_BASE_URL", env ? std::optional<std::string>(env) : std::nullopt);
    EXPECT_EQ(models::resolve_download_url(catalog_url), expected) << (env ? env : "(unset)");
  }
  // Only addresses under the built-in server are moved to the mirror. One that points elsewhere
  // comes back unchanged even with the variable set.
  guard.set("TALVORA_MODEL_BASE_URL", "https://mirror.example");
  EXPECT_EQ(models::resolve_download_url("https://elsewhere.example/x.bin"), "https://elsewhere.example/x.bin");
}

TEST(DownloadText, CaFileFromTheEnvironment) {
  talvora_test::EnvGuard guard;
  // Blank or undecodable values mean no extra certificate file rather than an error, and the
  // blanks around a real path are trimmed.
  const std::pair<const char*, std::optional<std::filesystem::path>> cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xff", std::nullopt},
      {" /srv/mirror/ca.pem ", std::filesystem::path("/srv/mirror/ca.pem")},
  };
  for (const auto& [env, expected] : cases) {
    guard.assign("TALVORA_MODEL_CA_FILE", env ? std::optional<std::string>(env) : std::nullopt);
    EXPECT_EQ(models::model_ca_file_from_env(), expected) << (env ? env : "(unset)");
  }
}

TEST(DownloadText, PartialNamesHostsAndStatusSentences) {
  // Only the last extension is replaced. That keeps "encoder.onnx" and "encoder.onnx.data" apart:
  // they become "encoder.partial" and "encoder.onnx.partial", so two files of one model do not
  // write to the same partial. A name with no extension gets the suffix appended.
  EXPECT_EQ(models::partial_path_for("/m/ggml-small-q5_1.bin"), "/m/ggml-small-q5_1.partial");
  EXPECT_EQ(models::partial_path_for("/m/parakeet-ultra-encoder.onnx"), "/m/parakeet-ultra-encoder.partial");
  EXPECT_EQ(models::partial_path_for("/m/parakeet-ultra-encoder.onnx.data"), "/m/parakeet-ultra-encoder.onnx.partial");
  EXPECT_EQ(models::partial_path_for("/m/README"), "/m/README.partial");

  // The port stays part of the host text, and an address without a scheme is returned whole
  // instead of failing.
  EXPECT_EQ(models::download_host("https://h.example:8443/a/b"), "h.example:8443");
  EXPECT_EQ(models::download_host("no-scheme/x"), "no-scheme/x");

  const std::string url = "https://h.example/f.bin";
  EXPECT_EQ(models::describe_download_status(url, 500),
            "Download from h.example failed with HTTP 500 Internal Server Error.");
  // A code without a known reason phrase still gives a full sentence, while 451 has wording of its
  // own.
  EXPECT_EQ(models::describe_download_status(url, 599),
            "Download from h.example failed with HTTP 599 <unknown status code>.");
  EXPECT_EQ(models::describe_download_status(url, 451), "h.example returned 451: access blocked by network policy.");
  // The kind here is "other", so the certificate sentence is chosen from the message text. The
  // last case has the same kind but no familiar words, and its message is passed on as it stands.
  EXPECT_EQ(
      models::describe_download_error(url, {models::TransportKind::other, "SSL: self-signed certificate in chain"}),
      "TLS certificate rejected for h.example. This network is most likely inspecting HTTPS traffic with its own "
      "certificate authority. Ask IT to exempt h.example from inspection, or download the models on another network.");
  EXPECT_EQ(models::describe_download_error(url, {models::TransportKind::resolve, "Couldn't resolve host name"}),
            "Could not resolve h.example. A DNS filter on this network is most likely blocking it. Ask IT to allow "
            "h.example, or download the models on another network.");
  EXPECT_EQ(models::describe_download_error(url, {models::TransportKind::other, "Weird: thing"}),
            "Download from h.example failed: Weird: thing");
}

// What a host that cannot be reached means depends on this machine: with no network at all nothing
// is blamed on the network's filters, and a model server on this machine that does not answer is
// said to be down; with a network the filter sentences stand.
TEST(DownloadText, UnreachableHostsSayWhatIsTrueOnThisMachine) {
  using models::TransportKind;
  const std::string offline =
      "Could not reach h.example: this machine is not connected to any network. Connect to a network and try again.";
  struct Case {
    std::string url;
    models::TransportError error;
    bool connected;
    std::string text;
  };
  // The order of the checks shows in the mixed rows. A loopback address gets the "no model server"
  // sentence even when connected is false, as in the [::1] row, so it is recognized before the
  // offline case. The getaddrinfo row has kind "other" and is still treated as a failed lookup
  // because of its text.
  const Case cases[] = {
      {"https://h.example/f.bin", {TransportKind::resolve, "Couldn't resolve host name"}, false, offline},
      {"https://h.example/f.bin", {TransportKind::other, "getaddrinfo: failed to lookup"}, false, offline},
      {"https://h.example/f.bin", {TransportKind::connect, "Network is unreachable"}, false, offline},
      {"https://h.example/f.bin", {TransportKind::resolve, "Couldn't resolve host name"}, true,
       "Could not resolve h.example. A DNS filter on this network is most likely blocking it. Ask IT to allow "
       "h.example, or download the models on another network."},
      {"https://h.example/f.bin", {TransportKind::connect, "Connection refused"}, true,
       "Could not connect to h.example. A firewall or proxy on this network is most likely blocking it. Ask IT to "
       "allow h.example, or download the models on another network."},
      {"http://127.0.0.1:8123/f.bin", {TransportKind::connect, "Connection refused"}, true,
       "Could not connect to 127.0.0.1:8123: no model server is running at that address on this machine."},
      {"http://[::1]:8123/f.bin", {TransportKind::connect, "Connection refused"}, false,
       "Could not connect to [::1]:8123: no model server is running at that address on this machine."},
      {"http://localhost/f.bin", {TransportKind::connect, "Connection refused"}, true,
       "Could not connect to localhost: no model server is running at that address on this machine."},
      // A time-out is no sign of a missing network: its sentence stays.
      {"https://h.example/f.bin", {TransportKind::timeout, "Operation timed out"}, false,
       "Timed out downloading from h.example. The connection may be too slow or throttled for a file this size "
       "\u2014 retrying will resume where it stopped."},
  };
  for (const auto& c : cases) {
    // The connection state is passed in, so the expected sentences do not depend on the network of
    // the machine running the test.
    EXPECT_EQ(models::describe_download_error(c.url, c.error, c.connected), c.text) << c.url << " " << c.error.message;
  }
}

TEST_F(Download, FreshDownloadVerifiesMovesIntoPlaceAndReports) {
  auto out = download();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->model_id, "silero-vad");
  EXPECT_EQ(out->path, target().string());
  EXPECT_EQ(out->sha256, digest());
  EXPECT_EQ(out->bytes, silero_bytes().size());
  EXPECT_EQ(talvora_test::read_file(target()), silero_bytes());
  // partial() falls back to the legacy name when it finds no temporary file, so this one check
  // covers leftovers under either name.
  EXPECT_FALSE(std::filesystem::exists(partial()));

  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/silero-vad-v5.onnx");
  // With nothing to resume the request carries no Range header at all, rather than one starting at
  // zero.
  EXPECT_EQ(reqs[0].header("range"), "");
  EXPECT_EQ(reqs[0].header("user-agent"), "talvora-offline/" TALVORA_VERSION);

  const auto logs = sink_.of_kind("log");
  ASSERT_EQ(logs.size(), 2u);
  // Json is the ordered variant, so comparing dumps fixes the order of the keys as well as their
  // values.
  EXPECT_EQ(logs[0].payload.dump(),
            Json({{"event", "log"},
                  {"level", "info"},
                  {"message", "downloading silero-vad from " + server_->base_url() + "/silero-vad-v5.onnx"}})
                .dump());
  // Only the start is compared, up to the comma after the digest; the rest of the message is left
  // open.
  EXPECT_TRUE(logs[1].payload["message"].get<std::string>().starts_with(
      "downloaded silero-vad-v5.onnx (" + std::to_string(silero_bytes().size()) + " bytes, sha256=" + digest() + ", "));
  const auto progress = sink_.of_kind("download_progress");
  // At least the opening 0 % and the closing 100 % must be there. How many come between depends on
  // how long the transfer takes.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().payload.dump(), R"({"event":"download_progress","model_id":"silero-vad","percent":0.0})");
  EXPECT_EQ(progress.back().payload.dump(), R"({"event":"download_progress","model_id":"silero-vad","percent":100.0})");

  // A second call finds the file and fetches nothing.
  auto again = download();
  ASSERT_TRUE(again) << again.error();
  // An empty digest with zero elapsed time marks a file that was found, not fetched. The
  // concurrency test counts downloads by this sign.
  EXPECT_EQ(again->sha256, "");
  EXPECT_EQ(again->elapsed_ms, 0u);
  EXPECT_EQ(again->bytes, silero_bytes().size());
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(Download, PresentFileIsTrustedButAnEmptyOneIsReplaced) {
  std::filesystem::create_directories(models());
  // These 13 bytes do not match the catalog digest, yet the call succeeds and reports their
  // length: a file already in place is not hashed again. No event is sent either, not even a log
  // line.
  talvora_test::write_file(target(), "not the model");
  auto kept = download();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->bytes, 13u);
  EXPECT_EQ(sink_.size(), 0u);

  // Zero length counts as absent, so this call goes through the whole download and replaces the
  // file.
  talvora_test::write_file(target(), "");
  auto fetched = download();
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(talvora_test::read_file(target()), silero_bytes());
}

TEST_F(Download, ResumesAPartialFileByServerAnswer) {
  struct Case {
    const char* name;
    std::function<ScriptedResponse(const SeenRequest&)> answer;
    std::size_t requests;
  };
  const std::string& file = silero_bytes();
  // Each answer needs its own handling of the 100 bytes on disk. A matching 206 is appended to
  // them, a 200 carries the whole file and must replace them, and a 206 starting at 0 instead of
  // 100 cannot be joined on, so a second request without Range starts over.
  const Case cases[] = {
      {"206 from the offset", [&](const SeenRequest& r) { return serve_file(r, file); }, 1},
      {"200 whole file", [&](const SeenRequest&) { return ScriptedResponse{.body = file}; }, 1},
      {"206 from the wrong offset restarts from zero",
       [&](const SeenRequest& r) {
         if (r.header("range").empty()) return ScriptedResponse{.body = file};
         return ScriptedResponse{.status = 206,
                                 .headers = {{"Content-Range", "bytes 0-" + std::to_string(file.size() - 1) + "/" +
                                                                   std::to_string(file.size())}},
                                 .body = file};
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left an installed file, which would make the next download return at once
    // without a request.
    std::filesystem::remove_all(models());
    // The server's request list grows across the cases, so each one looks only at entries from
    // this index on.
    const std::size_t before = server_->requests().size();
    script(c.answer);
    // The bytes are a true prefix of the file. The digest covers the joined result, so a made-up
    // prefix would end in a mismatch in the 206 case.
    write_partial(file.substr(0, 100));
    auto out = download();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->sha256, digest());
    EXPECT_EQ(talvora_test::read_file(target()), file);
    const auto reqs = server_->requests();
    // Fatal on purpose: the lines below index into the requests, and reqs[before + 1] exists only
    // when two were made.
    ASSERT_EQ(reqs.size() - before, c.requests);
    EXPECT_EQ(reqs[before].header("range"), "bytes=100-");
    if (c.requests == 2) {
      EXPECT_EQ(reqs[before + 1].header("range"), "");
    }
  }
  // The resumed case says so in the log.
  bool resumed_logged = false;
  // The sink is not cleared between cases, so one matching line from any of them is enough.
  for (const auto& e : sink_.of_kind("log"))
    resumed_logged |= e.payload["message"] == "resuming silero-vad-v5.onnx at 100 bytes";
  EXPECT_TRUE(resumed_logged);
}

TEST_F(Download, FailuresKeepOrDiscardThePartialFileAsTheyShould) {
  const std::string host = server_->host();
  struct Case {
    const char* name;
    std::function<ScriptedResponse(const SeenRequest&)> answer;
    std::string error;
    bool partial_kept;
  };
  // The partial survives where the answer says nothing about its content, as with 404 and 500. It
  // is removed where it has proved useless: the server refuses its offset with 416, or the
  // finished bytes fail the digest. Keeping it there would make every retry fail the same way.
  const Case cases[] = {
      {"416", [](const SeenRequest&) { return ScriptedResponse{.status = 416}; },
       "Discarded a stale partial download for silero-vad-v5.onnx. Retry to start a fresh download.", false},
      {"404", [](const SeenRequest&) { return ScriptedResponse{.status = 404, .body = "missing"}; },
       host + " returned 404 \u2014 the model file is missing from the server.", true},
      {"500", [](const SeenRequest&) { return ScriptedResponse{.status = 500}; },
       "Download from " + host + " failed with HTTP 500 Internal Server Error.", true},
      {"wrong bytes", [](const SeenRequest&) { return ScriptedResponse{.body = "definitely not silero"}; },
       "sha256 mismatch for silero-vad-v5.onnx: expected " + std::string(models::catalog_entry("silero-vad")->sha256) +
           ", got " + tl::util::sha256_hex("definitely not silero") + ".",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.answer);
    // Each case starts from the same ten bytes under the legacy name. In the "wrong bytes" case
    // the expected digest is that of the served body alone, which shows that a 200 answer does not
    // leave these ten in front.
    write_partial("0123456789");
    auto out = download();
    ASSERT_FALSE(out);
    // The hint is expected after every one of these failures, whether or not the partial file was
    // kept.
    EXPECT_EQ(out.error(), c.error + hint());
    EXPECT_EQ(std::filesystem::exists(partial()), c.partial_kept);
    EXPECT_FALSE(std::filesystem::exists(target()));
  }
}

TEST_F(Download, StalledServerTimesOutAndKeepsWhatArrivedForResume) {
  // The server sends 65536 bytes and then goes quiet, so the download can end only through its
  // stall limit.
  script([](const SeenRequest&) { return ScriptedResponse{.body = silero_bytes(), .stall_after = 65536}; });
  auto out = download();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Timed out downloading from " + server_->host() +
                             ". The connection may be too slow or throttled for a file this size \u2014 retrying will "
                             "resume where it stopped." + hint());
  ASSERT_TRUE(std::filesystem::exists(partial()));
  // The exact size shows that everything received was written out before the error was returned.
  // The next request resumes from this very number.
  EXPECT_EQ(std::filesystem::file_size(partial()), 65536u);

  // Back to serve_file, which honours Range; the stalling script would have sent the body from the
  // start again.
  script(nullptr);
  auto resumed = download();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(server_->requests().back().header("range"), "bytes=65536-");
  EXPECT_EQ(talvora_test::read_file(target()), silero_bytes());
}

TEST_F(Download, ProgressIsThrottledAndGroupedUnderTheRequestedModel) {
  // The body in pieces of at most 16 KiB (what the transfer hands over at once), some 140 reads of
  // the stepping clock: 2.7 s on its dial.
  script([](const SeenRequest&) { return ScriptedResponse{.body = silero_bytes(), .chunk_size = 32 * 1024}; });
  // A group reports one bar for a model made of several files, under the group's own id. Here
  // 1,000,000 of 4,000,000 bytes count as done already, so the bar starts at 25 %; after 2,000,000
  // bytes of this file it would stand at 75 %.
  const models::DownloadProgressGroup group{
      .model_id = "parakeet-ultra", .bytes_before = 1'000'000, .total_bytes = 4'000'000};
  SteppingClock clock;
  sink_.use_clock(&clock);
  auto opts = options();
  opts.clock = [&clock] { return clock.read(); };
  // This read uses up one step and marks the start on the same clock the events are stamped with.
  const auto started = clock.read();
  auto out = models::download_model_file("silero-vad", group, opts);
  const auto elapsed = clock.last() - started;
  ASSERT_TRUE(out) << out.error();

  const auto events = sink_.of_kind("download_progress");
  for (const auto& e : events) EXPECT_EQ(e.payload["model_id"], "parakeet-ultra");
  const auto percents = sink_.percents();
  // With four events the loop below checks exactly one gap, so a smaller count would let it pass
  // without testing anything.
  ASSERT_GE(percents.size(), 4u);
  EXPECT_DOUBLE_EQ(percents.front(), 25.0);
  EXPECT_DOUBLE_EQ(percents.back(), (1'000'000.0 + silero_bytes().size()) / 4'000'000.0 * 100.0);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  // Between the first and the last event, one each time 250 ms have passed since the one before:
  // never sooner, and at the first piece of body after that.
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_GE(events[i].at - events[i - 1].at, 250ms) << i;
    EXPECT_LT(events[i].at - events[i - 1].at, 250ms + SteppingClock::kStep) << i;
  }
  // Caps the total over the whole run: 2.7 s holds ten full intervals, which allows at most 13
  // events. The extra three leave room for the opening and closing events and for rounding.
  EXPECT_LE(events.size(), static_cast<std::size_t>(elapsed / 250ms) + 3);
}

TEST_F(Download, RefusalsBeforeAnyConnection) {
  // Sizes are printed in units of 1024 x 1024 bytes: 600,000,000 / 1,048,576 is 572.2. The figure
  // needed includes the margin, so the model file itself is smaller than the 681.2 MB named.
  probe_->free_disk = 600'000'000;
  auto no_space = download("whisper-small");
  ASSERT_FALSE(no_space);
  EXPECT_EQ(no_space.error(), "Not enough disk space for Whisper Small (multilingual): needs 681.2 MB (with safety "
                              "margin), only 572.2 MB free." +
                                  hint("ggml-small-q5_1.bin"));

  // One byte less than the file and the margin together, which pins the limit exactly. Rounded for
  // display, the two sizes in the message may look the same.
  probe_->free_disk = 2243022 + models::kDiskSafetyMargin - 1;
  auto short_space = download();
  ASSERT_FALSE(short_space);
  EXPECT_EQ(short_space.error(), "Not enough disk space for Silero VAD v5: needs " +
                                     models::format_size(2243022 + models::kDiskSafetyMargin) +
                                     " (with safety margin), only " + models::format_size(probe_->free_disk) +
                                     " free." + hint());

  auto unknown = download("nope");
  ASSERT_FALSE(unknown);
  // An unknown id has no file name to suggest, so this error comes without the hint.
  EXPECT_EQ(unknown.error(), "unknown model nope");
  // Checked after all three refusals, so none of them reached the server or sent an event.
  EXPECT_EQ(server_->requests().size(), 0u);
  EXPECT_EQ(sink_.size(), 0u);

  probe_->free_disk = 0;  // unknown: not checked
  auto fetched = download();
  EXPECT_TRUE(fetched) << fetched.error();
}

TEST(PublishedDigest, AcceptsOneDigestLineAndNothingElse) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'C');
  const std::string refused = "The checksum published for m.bin could not be read (";
  // The accepted forms are a bare digest or the digest followed by two spaces, or a space and an
  // asterisk, and the right file name, as sha256sum prints them. One line ending, LF or CRLF, is
  // allowed, and upper case is folded to lower. A run of 65 hex digits is refused rather than cut
  // to 64, and a digest naming another file is refused even though it is well formed.
  const std::pair<std::string, std::string> cases[] = {
      {hex, hex},
      {hex + "\n", hex},
      {hex + "\r\n", hex},
      {upper + "\n", std::string(64, 'c')},
      {hex + "  m.bin\n", hex},
      {hex + " *m.bin", hex},
      {"", refused + "the file is empty), so the file was not downloaded."},
      {"\n", refused + "the file is empty), so the file was not downloaded."},
      {hex + "\n\n", refused + "it holds more than one line), so the file was not downloaded."},
      {hex + "\n" + hex + "  other.bin\n", refused + "it holds more than one line), so the file was not downloaded."},
      {hex.substr(1), refused + "it does not begin with 64 hexadecimal digits), so the file was not downloaded."},
      {hex + "a", refused + "it does not begin with 64 hexadecimal digits), so the file was not downloaded."},
      {"g" + hex.substr(1), refused + "it does not begin with 64 hexadecimal digits), so the file was not downloaded."},
      {"<html>" + hex, refused + "it does not begin with 64 hexadecimal digits), so the file was not downloaded."},
      {hex + " m.bin", refused + "unexpected text after the digest: \" m.bin\"), so the file was not downloaded."},
      {hex + "  ", refused + "unexpected text after the digest: \"  \"), so the file was not downloaded."},
      {hex + "  other.bin\n", refused + "it is for \"other.bin\"), so the file was not downloaded."},
  };
  for (const auto& [text, expected] : cases) {
    auto got = models::parse_published_digest(text, "m.bin");
    // Success and failure are compared through the same string: the digest when parsing worked,
    // the error text otherwise.
    EXPECT_EQ(got ? *got : got.error(), expected) << text;
  }
}

std::string upper_case(std::string s) {
  // toupper is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// whisper-tiny-en carries no built-in digest; the server publishes one beside the file.
TEST_F(Download, ARowWithoutABuiltInDigestIsVerifiedAgainstThePublishedOne) {
  const std::string file = "stand-in bytes of the tiny model";
  const std::string name = "ggml-tiny.en.bin";
  const std::string tiny = models().string() + "/" + name;
  const std::string unreadable = "The checksum published for " + name + " could not be read (";
  struct Case {
    const char* name;
    std::optional<std::string> published;  // none: 404
    std::string error;                     // empty: installed
    bool file_requested;
  };
  // A digest that is missing or unreadable stops the download before the file is asked for, hence
  // false in the last column. Only a well-formed digest that turns out not to match costs a full
  // transfer. The oversized answer has 8192 characters against a limit of 4096, and its size is
  // reported before its content is judged.
  const Case cases[] = {
      {"published digest matches", tl::util::sha256_hex(file) + "  " + name + "\n", "", true},
      {"published digest, bare and upper case", upper_case(tl::util::sha256_hex(file)), "", true},
      {"published digest differs", tl::util::sha256_hex("other bytes") + "\n",
       "sha256 mismatch for " + name + ": expected " + tl::util::sha256_hex("other bytes") + ", got " +
           tl::util::sha256_hex(file) + "." + hint(name),
       true},
      {"nothing published", std::nullopt,
       "No checksum is published for " + name +
           ", so a download of it could not be verified and it was not downloaded. To install it by hand, place "
           "the file in the models folder (" + models().string() + ") under the name " + name + ".",
       false},
      {"malformed", "checksum: " + tl::util::sha256_hex(file) + "\n",
       unreadable + "it does not begin with 64 hexadecimal digits), so the file was not downloaded." + hint(name), false},
      {"another file's digest", tl::util::sha256_hex(file) + "  ggml-base.bin\n",
       unreadable + "it is for \"ggml-base.bin\"), so the file was not downloaded." + hint(name), false},
      {"too large", std::string(8192, 'a'),
       unreadable + "it is larger than 4096 bytes), so the file was not downloaded." + hint(name), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(models());
    const std::size_t before = server_->requests().size();
    // Any path other than the file and its checksum gets a 500, so a stray request would show up
    // as an unexpected error.
    script([&](const SeenRequest& r) {
      if (r.path == "/" + name + ".sha256") {
        return c.published ? ScriptedResponse{.body = *c.published} : ScriptedResponse{.status = 404};
      }
      return r.path == "/" + name ? serve_file(r, file) : ScriptedResponse{.status = 500};
    });
    auto out = download("whisper-tiny-en");
    const auto reqs = server_->requests();
    ASSERT_GE(reqs.size() - before, 1u);
    // The digest comes from beside the file, under the same base address, agent and trust rules.
    EXPECT_EQ(reqs[before].path, "/" + name + ".sha256");
    EXPECT_EQ(reqs[before].header("user-agent"), "talvora-offline/" TALVORA_VERSION);
    // Two requests mean checksum then file; one means the checksum alone.
    EXPECT_EQ(reqs.size() - before, c.file_requested ? 2u : 1u);
    // Holds for the mismatch case too, where the file did arrive: bytes that failed the digest are
    // not kept for a resume.
    EXPECT_FALSE(std::filesystem::exists(partial_of("ggml-tiny.en.bin", "ggml-tiny.en.partial")));
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->sha256, tl::util::sha256_hex(file));
      EXPECT_EQ(talvora_test::read_file(tiny), file);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
      EXPECT_FALSE(std::filesystem::exists(tiny));
    }
  }

  // The digest is fetched under the file's own trust rules: an unknown certificate authority is refused.
  std::filesystem::remove_all(models());
  auto opts = options();
  // The test server's certificate is accepted only through ca_file. Without it even the small
  // checksum request has to fail.
  opts.ca_file.reset();
  auto untrusted = models::download_model_file("whisper-tiny-en", std::nullopt, opts);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("TLS certificate rejected for " + server_->host() + "."))
      << untrusted.error();
}

TEST_F(Download, UntrustedCertificateAndClosedPortGiveTheNetworkSentences) {
  auto opts = options();
  opts.ca_file.reset();
  auto untrusted = models::download_model_file("silero-vad", std::nullopt, opts);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("TLS certificate rejected for " + server_->host() + "."))
      << untrusted.error();

  const std::string closed = "https://127.0.0.1:1";
  // The variable is read again at each download, so changing it here redirects the next call. The
  // fixture's own server stays up but is not contacted.
  env_.set("TALVORA_MODEL_BASE_URL", closed);
  auto refused = download();
  ASSERT_FALSE(refused);
  // A closed port on this machine is no network's firewall.
  EXPECT_EQ(refused.error(),
            "Could not connect to 127.0.0.1:1: no model server is running at that address on this machine." + hint());
  EXPECT_TRUE(untrusted.error().ends_with(hint())) << untrusted.error();

  // The hint is said once, and a cancelled download is not a failure to explain, whatever the
  // failure's text reads.
  using models::DownloadError;
  // "Lost" has no closing period, so one is added before the hint: "Lost." and then the sentence.
  const DownloadError hinted = models::with_place_by_hand_hint(DownloadError("Lost"), models(), "a.bin");
  EXPECT_EQ(hinted.text, "Lost." + hint("a.bin"));
  EXPECT_EQ(models::with_place_by_hand_hint(hinted, models(), "a.bin").text, hinted.text);
  // Both errors read "cancelled", but only the one made by cancelled() is left without a hint. The
  // distinction therefore rests on something other than the text, and comparing strings would not
  // replace it.
  EXPECT_EQ(models::with_place_by_hand_hint(DownloadError::cancelled(), models(), "a.bin").text, "cancelled");
  EXPECT_EQ(models::with_place_by_hand_hint(DownloadError("cancelled"), models(), "a.bin").text,
            "cancelled." + hint("a.bin"));
}

TEST_F(Download, ConcurrentCallsForOneFileFetchItOnce) {
  // The delay between pieces keeps the transfer open long enough for the other threads to arrive
  // during it. A thread that comes later finds the finished file, and the counts below hold in
  // that case as well.
  script([](const SeenRequest&) {
    return ScriptedResponse{.body = silero_bytes(), .chunk_size = 256 * 1024, .chunk_delay = 20ms};
  });
  std::vector<tl::Result<models::DownloadOutcome>> results(3);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that no longer grows, so the results need
  // no lock. They are read after all threads have been joined.
  for (auto& r : results) threads.emplace_back([&] { r = download(); });
  for (auto& t : threads) t.join();
  int fetched = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    // The one call that fetched reports a digest; the other two found the file in place and leave
    // it empty.
    fetched += r->sha256.empty() ? 0 : 1;
  }
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(talvora_test::read_file(target()), silero_bytes());
}

// Places a file at `target` at the first download progress above 0 %, as a user copying the model
// in by hand while the download runs.
class PlaceOnProgress final : public tl::app::EventSink {
 public:
  explicit PlaceOnProgress(std::filesystem::path target) : target_(std::move(target)) {}
  void emit(std::string_view, const Json& payload) override {
    // placed_ is tested first so that the file is written once only; later progress events leave
    // it alone.
    if (placed_ || payload.value("event", "") != "download_progress" || payload.value("percent", 0.0) <= 0.0) return;
    talvora_test::write_file(target_, "placed by hand");
    placed_ = true;
  }
  bool placed() const { return placed_; }

 private:
  std::filesystem::path target_;
  std::atomic<bool> placed_ = false;
};

// A file the user placed under the model's name is never replaced, and a download another writer
// holds is never shared: this one writes its own.
TEST_F(Download, APlacedFileStaysAndAHeldDownloadIsNotShared) {
  std::filesystem::create_directories(models());
  // Stays open until the end of the test, so to the download this is a temporary file still in use
  // by another writer.
  auto other = tl::util::TempFile::create(models(), "silero-vad-v5.onnx");
  ASSERT_TRUE(other) << other.error();
  ASSERT_EQ(::write(other->fd(), "someone else's", 14), 14);
  const std::filesystem::path others = other->path();

  script([](const SeenRequest&) {
    return ScriptedResponse{.body = silero_bytes(), .chunk_size = 64 * 1024, .chunk_delay = 20ms};
  });
  auto opts = options();
  PlaceOnProgress placer(target());
  opts.events = &placer;
  auto out = models::download_model_file("silero-vad", std::nullopt, opts);
  ASSERT_TRUE(placer.placed());
  // Finding the name taken at the end counts as success, and the outcome points to the user's file
  // although its content is not what was downloaded.
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->path, target().string());
  EXPECT_EQ(talvora_test::read_file(target()), "placed by hand");
  // The other writer's file is as it left it, and this download left nothing behind.
  EXPECT_EQ(talvora_test::read_file(others), "someone else's");
  // The one temporary file left must be the other writer's; a second would be this download's own
  // leftover.
  std::size_t temps = 0;
  for (const auto& e : std::filesystem::directory_iterator(models()))
    temps += tl::util::is_temp_name(e.path().filename().string()) ? 1 : 0;
  EXPECT_EQ(temps, 1u);
  // No Range header: the 14 bytes in the other writer's file were not taken as a start to resume
  // from.
  EXPECT_EQ(server_->requests().front().header("range"), "");
}

TEST_F(Download, CancellingStopsTheTransferAndKeepsThePartialFile) {
  // The pauses leave most of the body still to come when the first progress above zero is
  // reported, so the cancel lands inside the transfer.
  script([](const SeenRequest&) {
    return ScriptedResponse{.body = silero_bytes(), .chunk_size = 64 * 1024, .chunk_delay = 50ms};
  });
  auto opts = options();
  // Copies of this token go to the options and to the sink, and cancelling through the sink's copy
  // must reach the download.
  const tl::util::runtime::CancellationToken cancel;
  opts.cancel = cancel;
  // Cancels at the first progress report after bytes have arrived: mid-transfer on any machine,
  // with no waiting on the wall clock.
  CancelOnProgress canceller(cancel);
  opts.events = &canceller;
  auto out = models::download_model_file("silero-vad", std::nullopt, opts);
  EXPECT_TRUE(canceller.cancelled());
  ASSERT_FALSE(out);
  // The whole text is compared, which also shows that no hint about placing the file by hand was
  // added.
  EXPECT_EQ(out.error(), "cancelled");
  // A cancelled download can be resumed later, so what arrived stays on disk but not under the
  // model's final name.
  EXPECT_TRUE(std::filesystem::exists(partial()));
  EXPECT_FALSE(std::filesystem::exists(target()));
}

}  // namespace
