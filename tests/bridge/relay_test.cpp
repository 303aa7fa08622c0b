// The relay of the --mcp process: what the assistant reads for each outcome of a call, the launch
// when the application is down, the detached start, and the path clean-up of transcribe.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "bridge/mcp/relay.hpp"
#include "assistant/call_tool.hpp"
#include "bridge/server.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace {

namespace b = talvora_offline_lib::bridge;
namespace m = talvora_offline_lib::bridge::mcp;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

b::Handler tool_echo() {
  return [](const std::string& client, std::string_view method,
            const talvora_offline_lib::util::json::Value& params) -> std::variant<Json, b::RpcError> {
    if (method != "assistant.call_tool") return b::RpcError{-32601, "unknown method " + std::string(method)};
    const Json p = params.to_json();
    if (p["name"] == "no_flag") return Json{{"text", 5}};
    return Json{{"is_error", p["name"] == "refused"}, {"text", client + " " + p["name"].get<std::string>() + " " + p["arguments"].dump()}};
  };
}

m::RelayOptions options_in(const fs::path& dir) {
  m::RelayOptions o;
  o.socket_path = dir / "bridge.sock";
  o.settings_dir = dir;
  o.retry_every = 20ms;
  o.start_wait = 5s;
  o.launch = [] { return talvora_offline_lib::err("no launch expected"); };
  return o;
}

void save_access(const fs::path& dir, bool enabled) {
  talvora_test::write_file(dir / "settings.json",
                           std::string(R"({"assistant_access":{"enabled":)") + (enabled ? "true" : "false") + "}}");
}

// A call still running when the application quits, or when access is turned off, is answered with
// the stop's reason, not left without an answer.
TEST(ToolRelay, ACallInProgressIsToldWhyTheApplicationStopped) {
  for (const std::string_view closing : {b::kQuittingText, talvora_offline_lib::assistant::kAccessOffText}) {
    talvora_test::TempDir dir;
    // Shared with the handler, which the stop leaves to end on its own.
    auto inside = std::make_shared<std::atomic<bool>>(false);
    const talvora_offline_lib::util::runtime::CancellationToken release;
    b::BridgeServer server(dir.path() / "bridge.sock",
                           [inside, release](const std::string&, std::string_view,
                                             const talvora_offline_lib::util::json::Value&) -> std::variant<Json, b::RpcError> {
                             *inside = true;
                             (void)release.wait_for(std::chrono::minutes(1));
                             return Json{{"is_error", false}, {"text", "late"}};
                           });
    ASSERT_TRUE(server.wait_listening());
    m::BridgeRelay relay(options_in(dir.path()));
    auto answer = std::async(std::launch::async, [&] { return relay.call("claude", "transcribe", Json::object()); });
    ASSERT_TRUE(talvora_test::eventually([&] { return inside->load(); }));
    server.stop(closing);
    const m::ToolAnswer a = answer.get();
    release.cancel();
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, closing);
  }
}

// A relay that stops waiting for an answer hangs up, and the call it left ends its waits: what it
// holds of the application (the library's connection in a long search) is let go.
TEST(ToolRelay, ACallWhoseCallerGaveUpIsStopped) {
  talvora_test::TempDir dir;
  auto stopped = std::make_shared<std::atomic<int>>(0);
  b::BridgeServer server(dir.path() / "bridge.sock",
                         [stopped](const std::string&, std::string_view,
                                   const talvora_offline_lib::util::json::Value&) -> std::variant<Json, b::RpcError> {
                           if (b::caller_gone().wait_for(std::chrono::minutes(1))) ++*stopped;
                           return Json{{"is_error", false}, {"text", "late"}};
                         });
  ASSERT_TRUE(server.wait_listening());
  auto options = options_in(dir.path());
  options.answer_wait = 200ms;
  m::BridgeRelay relay(options);
  const m::ToolAnswer a = relay.call("claude", "search", Json::object());
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.text, m::did_not_answer_text(200ms));
  EXPECT_TRUE(talvora_test::eventually([&] { return stopped->load() == 1; }, std::chrono::seconds(30)))
      << "the call went on after its caller hung up";
}

TEST(ToolRelay, AnswersOfARunningApplication) {
  talvora_test::TempDir dir;
  b::BridgeServer server(dir.path() / "bridge.sock", tool_echo());
  ASSERT_TRUE(server.wait_listening());
  m::BridgeRelay relay(options_in(dir.path()));

  auto a = relay.call("claude", "search", Json{{"query", "q"}});
  EXPECT_EQ(a.text, R"(claude search {"query":"q"})");
  EXPECT_FALSE(a.is_error);
  EXPECT_TRUE(relay.call("claude", "refused", Json::object()).is_error);
  // No is_error: an error; a text that is not a string: empty.
  auto odd = relay.call("claude", "no_flag", Json::object());
  EXPECT_TRUE(odd.is_error);
  EXPECT_EQ(odd.text, "");
}

TEST(ToolRelay, BridgeErrorsReachTheAssistantAsText) {
  talvora_test::TempDir dir;
  b::BridgeServer rpc_error(dir.path() / "bridge.sock",
                            [](const std::string&, std::string_view, const talvora_offline_lib::util::json::Value&)
                                -> std::variant<Json, b::RpcError> { return b::RpcError{-32601, "unknown method x"}; });
  ASSERT_TRUE(rpc_error.wait_listening());
  auto a = m::BridgeRelay(options_in(dir.path())).call("c", "t", Json::object());
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.text, "Morvane bridge error: unknown method x (code -32601)");
}

// The application may still finish a call the relay stopped waiting for: the assistant is told so
// and how to check, so it does not repeat a write blindly.
TEST(ToolRelay, ATimedOutCallSaysItMayStillFinish) {
  talvora_test::TempDir dir;
  std::promise<void> release;
  auto released = release.get_future().share();
  b::BridgeServer server(dir.path() / "bridge.sock",
                         [released](const std::string&, std::string_view, const talvora_offline_lib::util::json::Value&)
                             -> std::variant<Json, b::RpcError> {
                           released.wait();
                           return Json{{"is_error", false}, {"text", "late"}};
                         });
  ASSERT_TRUE(server.wait_listening());
  auto options = options_in(dir.path());
  options.answer_wait = 300ms;
  auto a = m::BridgeRelay(options).call("c", "propose_edits", Json::object());
  release.set_value();
  EXPECT_TRUE(a.is_error);
  EXPECT_TRUE(a.text.starts_with("Morvane did not answer within 0 s")) << a.text;
  EXPECT_NE(a.text.find("may still finish"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("review_transcript or get_meeting show the result"), std::string::npos) << a.text;
  EXPECT_EQ(m::did_not_answer_text(120s).substr(0, 34), "Morvane did not answer within 120 ");
}

TEST(ToolRelay, NothingStartsWithoutAccess) {
  for (const bool settings_file : {false, true}) {
    SCOPED_TRACE(settings_file);
    talvora_test::TempDir dir;
    if (settings_file) save_access(dir.path(), false);
    auto options = options_in(dir.path());
    std::atomic<int> launches{0};
    options.launch = [&] {
      ++launches;
      return talvora_offline_lib::Status{};
    };
    auto a = m::BridgeRelay(options).call("c", "search", Json::object());
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, m::kAccessOffText);
    EXPECT_EQ(launches.load(), 0);
  }
}

TEST(ToolRelay, ThreeCallsWhileTheApplicationIsDownStartItOnce) {
  talvora_test::TempDir dir;
  save_access(dir.path(), true);
  auto options = options_in(dir.path());
  std::atomic<int> launches{0};
  std::unique_ptr<b::BridgeServer> app;
  std::thread starter;
  options.launch = [&] {
    ++launches;
    // The application comes up a little later, as a real one does.
    starter = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      app = std::make_unique<b::BridgeServer>(dir.path() / "bridge.sock", tool_echo());
    });
    return talvora_offline_lib::Status{};
  };
  m::BridgeRelay relay(options);
  std::vector<std::future<m::ToolAnswer>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [&] { return relay.call("c", "job_status", Json::object()); }));
  for (auto& c : calls) EXPECT_EQ(c.get().text, "c job_status {}");
  EXPECT_EQ(launches.load(), 1);
  starter.join();
}

TEST(ToolRelay, AnApplicationThatNeverComesUp) {
  talvora_test::TempDir dir;
  save_access(dir.path(), true);
  auto options = options_in(dir.path());
  options.start_wait = 200ms;
  options.launch = [] { return talvora_offline_lib::Status{}; };
  auto a = m::BridgeRelay(options).call("c", "search", Json::object());
  EXPECT_EQ(a.text, m::did_not_start_text(200ms));
  EXPECT_EQ(m::did_not_start_text(30s),
            "Morvane did not start within 30 s. Ask the user to open Talvora Morvane, then try again.");
}

// An application that accepts connections and never answers: it keeps every connection open
// until it goes away.
class SilentApplication {
 public:
  explicit SilentApplication(const fs::path& socket_path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
      }
    });
  }
  ~SilentApplication() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// `hello` has its own deadline, on the direct path and on the launch path, where the call that
// started the application holds the launch lock: every call answers with an error instead of
// waiting for ever.
TEST(ToolRelay, AnApplicationThatNeverAnswersHello) {
  for (const bool launched : {false, true}) {
    SCOPED_TRACE(launched);
    talvora_test::TempDir dir;
    save_access(dir.path(), true);
    auto options = options_in(dir.path());
    options.hello_wait = 200ms;
    std::unique_ptr<SilentApplication> app;
    if (!launched) app = std::make_unique<SilentApplication>(dir.path() / "bridge.sock");
    std::mutex launch_mutex;
    options.launch = [&] {
      std::lock_guard lock(launch_mutex);
      if (!app) app = std::make_unique<SilentApplication>(dir.path() / "bridge.sock");
      return talvora_offline_lib::Status{};
    };
    m::BridgeRelay relay(options);
    std::vector<std::future<m::ToolAnswer>> calls;
    for (int i = 0; i < 3; ++i)
      calls.push_back(std::async(std::launch::async, [&] { return relay.call("c", "search", Json::object()); }));
    for (auto& c : calls) {
      // Generous: the answer must come at all, not fast. Without one, the application goes away so
      // the calls end.
      if (c.wait_for(60s) != std::future_status::ready) {
        std::lock_guard lock(launch_mutex);
        app.reset();
        FAIL() << "a call waits for hello without end";
      }
      const auto a = c.get();
      EXPECT_TRUE(a.is_error);
      EXPECT_EQ(a.text, "Morvane did not answer `hello` within 0.2 s");
    }
  }
}

// The started application leads its own session, so ending the MCP process's session or group
// leaves it running.
TEST(ToolRelay, TheStartedProcessLeadsItsOwnSession) {
  talvora_test::TempDir dir;
  const auto out = dir.path() / "ids";
  talvora_offline_lib::util::ProcessCommand cmd{
      .program = "/bin/sh", .args = {"-c", "read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo \"$$ $sid\" > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh", out.string()}};
  auto pid = talvora_offline_lib::util::spawn_detached(cmd);
  ASSERT_TRUE(pid) << pid.error();
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  const std::string ids = talvora_test::read_file(out);
  const std::string own = std::to_string(*pid);
  EXPECT_EQ(ids, own + " " + own + "\n");
  EXPECT_NE(::getsid(0), *pid);
}

TEST(ToolRelay, TranscribePathsBecomeAbsolute) {
  talvora_test::TempDir dir;
  const fs::path cwd = dir.path() / "work";
  const fs::path home = dir.path() / "home";
  fs::create_directories(cwd);
  fs::create_directories(home);
  talvora_test::write_file(home / "a.wav", "x");
  talvora_test::write_file(cwd / "my file.wav", "x");
  Json args = {{"paths", {"  ~/a.wav ", "my\\ file.wav", "other\\ name.wav", "https://x.test/a.mp3 ", "   ", "~", 5, "/abs.wav"}},
               {"folder", "f"}};
  m::normalize_tool_paths(args, cwd, home);
  const Json want = {(home / "a.wav").string(), (cwd / "my file.wav").string(), (cwd / "other\\ name.wav").string(),
                     "https://x.test/a.mp3", "", (cwd / "~").string(), 5, "/abs.wav"};
  EXPECT_EQ(args["paths"], want);
  EXPECT_EQ(args["folder"], "f");

  Json single = {{"paths", " ~/a.wav"}};
  m::normalize_tool_paths(single, cwd, home);
  EXPECT_EQ(single["paths"], " ~/a.wav");
}

}  // namespace
