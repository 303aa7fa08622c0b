// The listener: the socket file's mode, stale and foreign files, the folder it is bound in, the
// path length, and stopping while a call runs.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/server.hpp"
#include "bridge_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace b = talvora_offline_lib::bridge;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using bridge_test::RawClient;

b::Handler answering_handler() {
  return [](const std::string&, std::string_view, const talvora_offline_lib::util::json::Value&)
             -> std::variant<Json, b::RpcError> { return Json{{"is_error", false}, {"text", "ok"}}; };
}

// A stop signal already given: a listener that should have refused to start ends at once instead
// of serving for ever.
struct GivenStop {
  int fd = ::eventfd(1, EFD_CLOEXEC);
  ~GivenStop() { ::close(fd); }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(BridgeServer, SocketIsPrivateWhileListeningAndGoneAfterStop) {
  talvora_test::TempDir dir;
  const auto sock = dir.path() / "support" / "bridge.sock";
  {
    b::BridgeServer server(sock, answering_handler());
    ASSERT_TRUE(server.wait_listening());
    EXPECT_TRUE(S_ISSOCK(mode_of(sock)));
    EXPECT_EQ(mode_of(sock) & 0777, 0600u);
    EXPECT_EQ(mode_of(sock.parent_path()) & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}

TEST(BridgeServer, LeftoversAreReplacedAndALiveServerIsNot) {
  talvora_test::TempDir dir;
  const auto sock = dir.path() / "bridge.sock";
  talvora_test::write_file(sock, "a regular file");
  b::BridgeServer first(sock, answering_handler());
  ASSERT_TRUE(first.wait_listening());

  // A second server finds the first answering and leaves its file alone.
  GivenStop stop;
  const auto second = b::bridge_listen(sock, answering_handler(), stop.fd, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another Morvane process is already serving the bridge");
  EXPECT_TRUE(RawClient(sock).connected());
}

TEST(BridgeServer, SocketPathLengthFollowsThisSystemsLimit) {
  talvora_test::TempDir dir;
  fs::path base = dir.path();
  std::string name(b::kMaxSocketPathBytes - base.native().size() - 1, 's');
  const auto longest = base / name;
  ASSERT_EQ(longest.native().size(), 107u);
  {
    b::BridgeServer server(longest, answering_handler());
    EXPECT_TRUE(server.wait_listening());
  }
  const auto too_long = base / (name + "s");
  const auto refused = b::bridge_listen(too_long, answering_handler(), GivenStop().fd, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "socket path is longer than 107 bytes: " + too_long.string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(too_long)));
}

// The socket is bound only in a folder nobody else can enter, so no one can connect before its
// mode is set: our own folder left open by a lenient umask is closed first, another user's folder
// is refused.
TEST(BridgeServer, ClosesItsOwnOpenFolderAndRefusesAnotherUsers) {
  talvora_test::TempDir dir;
  const auto open_dir = dir.path() / "open";
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0775);
  {
    b::BridgeServer server(open_dir / "bridge.sock", answering_handler());
    EXPECT_TRUE(server.wait_listening());
    struct stat st {};
    ASSERT_EQ(::stat(open_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  const auto foreign = dir.path() / "foreign";
  fs::create_directories(foreign);
  ::chmod(foreign.c_str(), 0700);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const auto foreign_refused = b::bridge_listen(foreign / "bridge.sock", answering_handler(), GivenStop().fd, {});
  ASSERT_FALSE(foreign_refused);
  EXPECT_EQ(foreign_refused.error(), foreign.string() + " belongs to another user");
}

// Stopping closes a connection whose call is still running: the client sees the end at once,
// without an answer, and the stop returns while the call is still inside the tool (abandoned, not
// waited for).
TEST(BridgeServer, StopClosesAConnectionInTheMiddleOfACallAndDoesNotWaitForIt) {
  talvora_test::TempDir dir;
  const auto sock = dir.path() / "bridge.sock";
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  b::BridgeServer server(sock, [&, released](const std::string&, std::string_view, const talvora_offline_lib::util::json::Value&)
                                   -> std::variant<Json, b::RpcError> {
    entered.set_value();
    released.wait();
    return Json{{"is_error", false}, {"text", "late"}};
  });
  ASSERT_TRUE(server.wait_listening());
  RawClient client(sock);
  client.send(R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"client":"c","protocol":1}})" "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"assistant.call_tool","params":{"name":"x"}})" "\n");
  ASSERT_TRUE(client.line().has_value());
  entered.get_future().wait();

  auto stopping = std::async(std::launch::async, [&] { server.stop(); });
  EXPECT_EQ(client.line(), std::nullopt);  // the end of the stream, not "late"
  // Generous: the stop must come back at all while the call still runs.
  const bool stopped_during_call = stopping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  stopping.get();
  EXPECT_TRUE(stopped_during_call) << "the stop waited for the call in progress";
  // The abandoned call ends on its own once the tool returns.
  EXPECT_TRUE(b::wait_for_abandoned_calls(talvora_offline_lib::util::runtime::deadline_in(std::chrono::minutes(1))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}

}  // namespace
