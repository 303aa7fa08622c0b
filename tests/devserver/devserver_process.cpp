/*
 * Starts the server binary with posix_spawn, either as a long-running child whose ready line
 * yields port and token, or as a run expected to end by itself. In the first case standard output
 * is a pipe read up to the first newline, and standard error goes to a log file in the temporary
 * folder. The constructor reports trouble as a test failure and leaves the port at 0, so callers
 * must check ready() before using port or token. Both ways share the argument and environment
 * helpers and wait against a deadline, so a hung child cannot hang the test for good.
 */
#include "devserver_process.hpp"
#include "test_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <thread>

#include "support/child_end.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace talvora_test {
namespace {

// Set-up runs migrations under the sanitizers: generous, as a hung server is the only way to miss it.
constexpr std::chrono::seconds kReadyTimeout{60};

// The result points into `storage`, which must outlive the spawn call and not change meanwhile.
// The closing null pointer is how posix_spawn finds the end of the list.
std::vector<char*> c_argv(std::vector<std::string>& storage) {
  std::vector<char*> out;
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One line from `fd`, waiting at most until `deadline`; none on timeout or end of stream.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    // The time left is worked out anew each round, so signals and bytes that trickle in cannot
    // stretch the overall deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char c = 0;
    // Reading one byte at a time takes nothing beyond the newline out of the pipe. A stream that
    // ends in mid-line gives no line at all.
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Our environment, with XDG_DATA_HOME moved beside the --data-dir the server gets: the assistant
// bridge's socket goes to the support folder it names, which must never be the user's own.
std::vector<std::string> child_environment(const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // The inherited entry is left out rather than followed by a second one, because a lookup
    // usually stops at the first match.
    if (std::string_view(*e).starts_with("XDG_DATA_HOME=")) continue;
    env.emplace_back(*e);
  }
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--data-dir") env.push_back("XDG_DATA_HOME=" + (std::filesystem::path(args[i + 1]) / "xdg").string());
  }
  return env;
}

}  // namespace

DevServerProcess::DevServerProcess(const std::vector<std::string>& args) {
  // Process id and counter together keep log names apart, both between test processes and between
  // servers in one process.
  static int counter = 0;
  log_path_ = std::filesystem::temp_directory_path() /
              ("devserver-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".log");
  int out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 onto descriptor 1 yields
  // a copy without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> storage{TALVORA_DEVSERVER_EXE};
  storage.insert(storage.end(), args.begin(), args.end());
  auto argv = c_argv(storage);
  auto env_storage = child_environment(args);
  auto envp = c_argv(env_storage);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  // With the parent's write end closed, a child that dies early shows up as end of stream, and
  // read_line returns without sitting out the timeout.
  out_fd_ = out_pipe[0];
  if (rc != 0) {
    // posix_spawn leaves the pid unspecified on failure, and the destructor acts on any positive
    // value.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << TALVORA_DEVSERVER_EXE;
    return;
  }

  auto line = read_line(out_fd_, std::chrono::steady_clock::now() + kReadyTimeout);
  if (!line) {
    ADD_FAILURE() << "no ready line; log:\n" << log();
    return;
  }
  ready_line_ = *line;
  static const std::regex kReady(R"(devserver listening on http://127\.0\.0\.1:([0-9]+)/ token=([0-9a-f]{64}))");
  std::smatch m;
  if (!std::regex_match(ready_line_, m, kReady)) {
    ADD_FAILURE() << "unexpected ready line: " << ready_line_;
    return;
  }
  // ready() tests this field, so each earlier return leaves it false. With --port 0 this is where
  // the real port becomes known.
  port_ = std::stoi(m[1]);
  token_ = m[2];
}

DevServerProcess::~DevServerProcess() {
  if (pid_ > 0) stop();
  if (out_fd_ >= 0) ::close(out_fd_);
  std::error_code ec;
  std::filesystem::remove(log_path_, ec);
}

int DevServerProcess::stop() {
  // A repeated call answers -1 and touches no process, so the destructor can follow an explicit
  // stop().
  if (pid_ <= 0) return -1;
  // A server that has not ended a minute after SIGTERM is killed (and answers -1).
  const int status = talvora_test::end_child(pid_, std::chrono::seconds(60));
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DevServerProcess::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(log_path_, ec)) return {};
  return read_file(log_path_);
}

DevServerRun run_devserver_to_end(const std::vector<std::string>& args) {
  // Started like a server, so a run that wrongly goes on serving is ended instead of waited for.
  DevServerRun run;
  const auto log_path = std::filesystem::temp_directory_path() /
                        ("devserver-test-" + std::to_string(::getpid()) + "-run.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> storage{TALVORA_DEVSERVER_EXE};
  storage.insert(storage.end(), args.begin(), args.end());
  auto argv = c_argv(storage);
  auto env_storage = child_environment(args);
  auto envp = c_argv(env_storage);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << TALVORA_DEVSERVER_EXE;
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  int status = 0;
  for (;;) {
    // WNOHANG returns at once, which lets the loop check the deadline between sleeps of 20 ms; a
    // blocking wait could not be given up.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the server did not end by itself";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read once the wait is over, so the child's last words are in the file.
  run.err = read_file(log_path);
  std::error_code ec;
  std::filesystem::remove(log_path, ec);
  return run;
}

}  // namespace talvora_test
