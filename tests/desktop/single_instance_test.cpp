/*
 * Covers how a second start passes its files and links to the instance already running. Arguments
 * become a Handover, which travels as one line of JSON over a Unix socket, and InstanceServer
 * hands the decoded value to a callback. The socket tests use the real server and collect what
 * arrives in Received, since the callback may run on another thread than the test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "desktop/single_instance.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib::desktop;

TEST(Handover, FromCommandLine) {
  talvora_test::TempDir dir;
  talvora_test::write_file(dir / "talk.talvora", "x");
  const std::string link = "morvane://job/3f2504e0-4f89-11d3-9a0c-0305e82c3301?t=12.5";
  const std::vector<std::string> args = {"talvora-offline", "--background", (dir / "talk.talvora").string(),
                                         (dir / "missing.wav").string(), link, "file:///tmp/x.morvane",
                                         "https://example.org"};
  // Only what can be opened survives: the option, the missing file and the web address are
  // dropped, and the links keep their order.
  const auto h = handover_from_args(args);
  EXPECT_EQ(h.files, std::vector<std::string>{(dir / "talk.talvora").string()});
  EXPECT_EQ(h.urls, (std::vector<std::string>{link, "file:///tmp/x.morvane"}));
}

TEST(Handover, LineFormIsReadStrictly) {
  const Handover h{{"/a b/ç.wav"}, {"morvane://job/x"}};
  const auto line = encode_handover(h);
  // A newline ends a message on the socket, so one inside the encoded form would cut it in two.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(decode_handover(line), h);
  // Absent keys count as empty lists, whereas a key of the wrong type rejects the whole line.
  EXPECT_EQ(decode_handover("{}"), Handover{});
  EXPECT_FALSE(decode_handover(R"({"files": "not a list"})"));
  EXPECT_FALSE(decode_handover(R"({"urls": [1]})"));
  EXPECT_FALSE(decode_handover("[]"));
  EXPECT_FALSE(decode_handover("not json"));
}

class Received {
 public:
  void add(Handover h) {
    std::lock_guard lock(mutex_);
    got_.push_back(std::move(h));
    cv_.notify_all();
  }
  // Returns a copy once n handovers are in or ten seconds have passed, so it may hold fewer and
  // callers must check the size.
  std::vector<Handover> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Handover> got_;
};

TEST(InstanceSocket, SecondStartReachesTheListener) {
  talvora_test::TempDir dir;
  const auto path = dir / "talvora-instance.sock";
  EXPECT_EQ(forward_to_running_instance(path, {}), false);  // nobody there yet

  Received received;
  // The callback refers to received, which is declared before the server and therefore outlives
  // it.
  auto server = InstanceServer::start(path, [&](Handover h) { received.add(std::move(h)); });
  ASSERT_TRUE(server) << server.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the socket file, whatever the process umask is.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Handover first{{"/x/a.wav"}, {"morvane://job/3f2504e0-4f89-11d3-9a0c-0305e82c3301"}};
  EXPECT_EQ(forward_to_running_instance(path, first), true);
  // An empty handover is still delivered; a plain second start has nothing to open but must reach
  // the application.
  EXPECT_EQ(forward_to_running_instance(path, {}), true);
  const auto got = received.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], Handover{});

  // A message of another shape is refused and never reaches the application.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::write(fd, "[1,2]\n", 6), 6);
  char reply[16] = {};
  const ssize_t n = ::read(fd, reply, sizeof(reply) - 1);
  ::close(fd);
  // A failed read gives -1, which must not be cast to a huge length; it becomes an empty string
  // and fails the comparison.
  EXPECT_EQ(std::string(reply, n > 0 ? static_cast<std::size_t>(n) : 0), "refused\n");

  // Destroys the server through its pointer, which also has to remove the socket file.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(forward_to_running_instance(path, first), false);
  // Still two: neither the refused line nor the handover sent after the shutdown was added.
  EXPECT_EQ(received.wait_for(2).size(), 2u);
}

TEST(InstanceSocket, StaleSocketIsReplaced) {
  talvora_test::TempDir dir;
  const auto path = dir / "talvora-instance.sock";
  {
    // What a crashed instance leaves behind: the socket file with nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // Binding creates the file, and closing the descriptor does not remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  EXPECT_EQ(forward_to_running_instance(path, {}), false);
  Received received;
  // Binding to an existing path fails, so the server has to clear the dead file away first.
  auto server = InstanceServer::start(path, [&](Handover h) { received.add(std::move(h)); });
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(forward_to_running_instance(path, {}), true);
}

}  // namespace
