// The child-process spawner against real programs (sh, cat, sleep, ffmpeg).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_support.hpp"
#include "util/process.hpp"
#include "util/run_failure.hpp"
#include "util/runtime/timer.hpp"

using namespace std::chrono_literals;
namespace util = talvora_offline_lib::util;
namespace rt = talvora_offline_lib::util::runtime;

namespace {
constexpr auto kLong = 20s;

util::ProcessCommand sh(std::string script, std::vector<std::string> extra = {}) {
  util::ProcessCommand cmd{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  return cmd;
}

util::RunOutput run_ok(const util::ProcessCommand& cmd, util::RunOptions options = {}) {
  options.capture_stdout = true;
  options.capture_stderr = true;
  if (options.deadline == rt::kNoDeadline) options.deadline = rt::deadline_in(kLong);
  auto out = util::run(cmd, std::move(options));
  EXPECT_TRUE(out.has_value()) << out.error();
  return out ? std::move(*out) : util::RunOutput{};
}

// True once pid no longer names a live process (gone, or a zombie nobody reaped yet).
bool process_gone(int pid) {
  const auto deadline = rt::deadline_in(kLong);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close_paren = line.rfind(')');
    if (close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z') return true;
    if (rt::SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Restores this thread's signal mask and SIGPIPE disposition after a test changes them.
struct SignalStateGuard {
  sigset_t mask;
  struct sigaction pipe_action;
  SignalStateGuard() {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigaction(SIGPIPE, nullptr, &pipe_action);
  }
  ~SignalStateGuard() {
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGPIPE, &pipe_action, nullptr);
  }
};
}  // namespace

TEST(Run, PassesArgumentsEnvironmentAndFolderAndCapturesBothStreams) {
  // Arguments reach the program verbatim: nothing is split, expanded or interpreted.
  auto args = run_ok(sh("printf '%s|' \"$@\"; echo oops >&2; exit 3", {"a b", "$HOME", ";ls", "*"}));
  EXPECT_EQ(args.stdout_data, "a b|$HOME|;ls|*|");
  EXPECT_EQ(args.stderr_data, "oops\n");
  EXPECT_EQ(args.status.code, 3);
  EXPECT_FALSE(args.status.success());
  EXPECT_FALSE(args.timed_out || args.cancelled);

  talvora_test::TempDir dir;
  auto cmd = sh("printf '%s:%s' \"$TALVORA_PROBE\" \"$(pwd)\"");
  cmd.cwd = dir.path();
  cmd.env = {{"TALVORA_PROBE", "x y"}};
  EXPECT_EQ(run_ok(cmd).stdout_data, "x y:" + std::filesystem::canonical(dir.path()).string());

  // A bare name is looked up on PATH.
  EXPECT_EQ(run_ok({.program = "sh", .args = {"-c", "echo found"}}).stdout_data, "found\n");
}

TEST(Run, StdinAndLargeOutputDoNotDeadlockAndTheCapHolds) {
  // More than a pipe buffer in both directions at once.
  std::string input(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
  auto echoed = run_ok({.program = "/bin/cat"}, {.stdin_data = input});
  EXPECT_EQ(echoed.stdout_data.size(), input.size());
  EXPECT_TRUE(echoed.stdout_data == input);
  EXPECT_EQ(echoed.status.code, 0);

  // Past the cap the output is read and dropped, so the child still finishes normally.
  auto capped = run_ok(sh("head -c 1000000 /dev/zero"), {.max_output = 1000});
  EXPECT_EQ(capped.stdout_data.size(), 1000u);
  EXPECT_TRUE(capped.stdout_truncated);
  EXPECT_EQ(capped.status.code, 0);

  // A child that exits without reading its input is not an error.
  auto ignored = run_ok(sh("exit 0"), {.stdin_data = input});
  EXPECT_EQ(ignored.status.code, 0);
}

TEST(Spawn, FailuresNameTheProgramAndTheCause) {
  talvora_test::TempDir dir;
  talvora_test::write_file(dir / "notes.txt", "not a program");
  struct Case {
    util::ProcessCommand cmd;
    std::string error;
  };
  const Case cases[] = {
      {{.program = "talvora-no-such-program"}, "spawn talvora-no-such-program: No such file or directory"},
      {{.program = "/nonexistent/bin/ffmpeg"}, "spawn ffmpeg: No such file or directory"},
      {{.program = (dir / "notes.txt").string()}, "spawn notes.txt: Permission denied"},
      {{.program = "/bin/true", .cwd = dir / "missing"},
       "spawn true: working folder " + (dir / "missing").string() + ": No such file or directory"},
      // PATH given to the child is the one searched.
      {{.program = "sh", .env = {{"PATH", dir.path().string()}}}, "spawn sh: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto child = util::spawn(c.cmd);
    ASSERT_FALSE(child.has_value()) << c.cmd.program;
    EXPECT_EQ(child.error(), c.error);
  }
  EXPECT_EQ(util::ChildRegistry::instance().size(), 0u);
}

// A child that never started is told apart by kind, not by the words of its error.
TEST(Run, ApartSaysWhetherTheChildEverStarted) {
  auto never = util::run_apart({.program = "talvora-no-such-program"});
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().kind, util::RunFailure::Kind::spawn);
  EXPECT_EQ(never.error().text, "spawn talvora-no-such-program: No such file or directory");

  // A child that ran and failed, even one that says "spawn", is no spawn failure.
  auto ran = util::run_apart(sh("echo 'spawn x: failed' >&2; exit 3"), {.capture_stderr = true});
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->status.code, 3);
}

TEST(Run, DeadlineKillsTheWholeProcessGroup) {
  // The shell starts a grandchild and prints its pid; both must die at the deadline.
  auto out = run_ok(sh("sleep 30 & echo $!; wait"), {.deadline = rt::deadline_in(1s)});
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.cancelled);
  EXPECT_EQ(out.status.signal, SIGTERM);
  const int grandchild = std::atoi(out.stdout_data.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));

  // A group that ignores SIGTERM gets SIGKILL after the grace period.
  auto stubborn = run_ok(sh("trap '' TERM; sleep 30 & wait"),
                         {.deadline = rt::deadline_in(1s), .kill_grace = 100ms});
  EXPECT_TRUE(stubborn.timed_out);
  EXPECT_EQ(stubborn.status.signal, SIGKILL);
  EXPECT_EQ(stubborn.status.describe(), "signal 9 (SIGKILL)");
}

TEST(Run, CancellationKillsTheChild) {
  rt::CancellationToken cancel;
  auto timer = rt::run_after(100ms, [cancel] { cancel.cancel(); });
  auto out = run_ok({.program = "/bin/sleep", .args = {"30"}}, {.cancel = cancel});
  EXPECT_TRUE(out.cancelled);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGTERM);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndNoInheritedState) {
  SignalStateGuard restore;
  // This process ignores SIGPIPE and this thread blocks SIGUSR1; the child must see neither.
  signal(SIGPIPE, SIG_IGN);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  for (int sig : {SIGPIPE, SIGUSR1}) {
    auto out = run_ok(sh("kill -" + std::string(sigabbrev_np(sig)) + " $$; echo survived"));
    EXPECT_EQ(out.status.signal, sig) << sigabbrev_np(sig);
    EXPECT_EQ(out.stdout_data, "");
  }

  // A descriptor we opened without close-on-exec stays with us. The child lists its descriptors
  // with a glob, which itself holds the lowest free one (3) open while it reads the folder.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaked, 100);
  auto fds = run_ok(sh("cd /proc/$$/fd && echo *"));
  ::close(leaked);
  EXPECT_EQ(fds.stdout_data, "0 1 2 3\n");

  // Its own process group.
  auto child = util::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
}

TEST(Child, StreamsThroughPipesAndWaits) {
  auto cat = util::spawn({.program = "/bin/cat", .stdin_mode = util::Stdio::pipe, .stdout_mode = util::Stdio::pipe});
  ASSERT_TRUE(cat) << cat.error();
  ASSERT_TRUE(cat->write_stdin("streamed bytes"));
  cat->close_stdin();
  std::string got;
  char buf[4];
  for (;;) {
    auto n = cat->read_stdout(buf);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "streamed bytes");
  auto status = cat->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(cat->wait()->code, 0);  // waiting again gives the same status
  EXPECT_TRUE(cat->kill());         // and killing a reaped child is a no-op
}

TEST(Child, WritingToAClosedStdinIsAnErrorNotASignal) {
  SignalStateGuard restore;
  signal(SIGPIPE, SIG_DFL);
  auto child = util::spawn({.program = "/bin/true", .stdin_mode = util::Stdio::pipe});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  auto written = child->write_stdin("nobody reads this");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "write true stdin: Broken pipe");
}

TEST(Child, WaitWithDeadlineOrTokenLeavesTheChildRunning) {
  auto child = util::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait(rt::CancellationToken::never(), rt::deadline_in(50ms)).error(), "wait sleep: timed out");
  rt::CancellationToken cancel;
  auto timer = rt::run_after(50ms, [cancel] { cancel.cancel(); });
  EXPECT_EQ(child->wait(cancel, rt::deadline_in(kLong)).error(), "wait sleep: cancelled");
  EXPECT_FALSE(*child->try_wait());

  ASSERT_TRUE(child->kill());
  auto status = child->wait(rt::CancellationToken::never(), rt::deadline_in(kLong));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildRegistry, KillAllKillsRegisteredChildrenAndDroppedChildrenDie) {
  auto& registry = util::ChildRegistry::instance();
  auto a = util::spawn({.program = "/bin/sleep", .args = {"30"}});
  auto b = util::spawn({.program = "/bin/sh", .args = {"-c", "sleep 30 & wait"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.kill_all(), 2u);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(a->wait()->signal, SIGKILL);
  EXPECT_EQ(b->wait()->signal, SIGKILL);

  int pid = -1;
  {
    auto c = util::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(c);
    pid = c->pid();
    EXPECT_EQ(registry.size(), 1u);
  }
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_TRUE(process_gone(pid));
}

TEST(ChildRegistry, ChildrenDieWhenTheProcessExits) {
  // Run as a helper (see below), this test starts a long child and leaves through exit().
  if (std::getenv("TALVORA_EXIT_KILL_HELPER")) {
    auto child = util::spawn({.program = "/bin/sleep", .args = {"30"}, .stdout_mode = util::Stdio::null});
    if (!child) std::_Exit(2);
    std::printf("child-pid=%d\n", child->pid());
    std::fflush(stdout);
    std::exit(0);
  }
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  util::ProcessCommand helper{.program = self.string(),
                              .args = {"--gtest_filter=ChildRegistry.ChildrenDieWhenTheProcessExits"},
                              .env = {{"TALVORA_EXIT_KILL_HELPER", "1"}}};
  auto out = run_ok(helper);
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  const auto at = out.stdout_data.find("child-pid=");
  ASSERT_NE(at, std::string::npos) << out.stdout_data;
  const int pid = std::atoi(out.stdout_data.c_str() + at + 10);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
}

TEST(FindProgram, LooksBesideTheExecutableThenOnPath) {
  talvora_test::TempDir dir;
  const auto tool = dir / "talvora-fake-tool";
  talvora_test::write_file(tool, "#!/bin/sh\necho fake\n");
  EXPECT_EQ(util::find_program("talvora-fake-tool", dir.path()).error(),
            "find talvora-fake-tool: No such file or directory");  // not executable yet
  ::chmod(tool.c_str(), 0755);
  EXPECT_EQ(util::find_program("talvora-fake-tool", dir.path()).value(), tool);

  auto from_path = util::find_program("sh", dir.path());
  ASSERT_TRUE(from_path) << from_path.error();
  EXPECT_EQ(from_path->filename(), "sh");
}

TEST(Ffmpeg, VersionAndStreamedRawSamples) {
  auto ffmpeg = util::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();

  auto version = run_ok({.program = ffmpeg->string(), .args = {"-hide_banner", "-version"}});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.stdout_data.rfind("ffmpeg version", 0), 0u) << version.stdout_data;

  // One second of 16 kHz mono f32 read incrementally from standard output, standard error
  // collected on the side so ffmpeg never blocks on it.
  auto child = util::spawn({.program = ffmpeg->string(),
                            .args = {"-hide_banner", "-nostdin", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=16000:duration=1", "-ac", "1", "-f", "f32le",
                                     "pipe:1"},
                            .stdout_mode = util::Stdio::pipe,
                            .stderr_mode = util::Stdio::pipe});
  ASSERT_TRUE(child) << child.error();
  auto stderr_text = util::collect_in_background(child->take_stderr(), 64 * 1024);
  std::size_t total = 0;
  char buf[8192];
  for (;;) {
    auto n = child->read_stdout(buf);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    total += *n;
  }
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << stderr_text.get();
  EXPECT_EQ(total, 16000u * sizeof(float));
}
