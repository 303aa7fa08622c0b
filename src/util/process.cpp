/*
 * Starts other programs with posix_spawn, feeds and reads their pipes, and ends them on
 * cancellation, at a deadline or when this process exits. spawn() registers the child under the
 * registry's lock and hands back a Child that owns our pipe ends; run() builds on it with one poll
 * loop that moves input and output while it watches for the exit. An exit is first seen without
 * reaping; for a Child only reap() frees the pid, after taking it off the registry, so signals
 * sent by pid reach the right group. Where both locks are needed, the child's is taken before the
 * registry's. Detached children stand outside the registry.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "util/run_failure.hpp"
#include "util/runtime/thread_pool.hpp"

extern char** environ;

namespace talvora_offline_lib::util {

namespace {

using runtime::SteadyClock;
using runtime::Deadline;
using runtime::kNoDeadline;

constexpr std::string_view kLogTarget = "talvora_offline_lib::util";

// ggml's CPU backend, the first time a model starts on it, sets KMP_BLOCKTIME with setenv when it is
// unset. setenv may move the environment while another thread reads it to start a child (a job's
// ffmpeg beside another job's first decode), and that thread then reads freed memory. The same
// value set here, while the process has one thread, leaves that later setenv nothing to change.
[[maybe_unused]] const bool kEnvironmentSettled = [] {
  ::setenv("KMP_BLOCKTIME", "200", 0);
  return true;
}();

// Without a pidfd we cannot sleep until the child ends; we look again this often.
constexpr std::chrono::milliseconds kExitPollInterval{20};

std::string errno_text(int e) { return std::system_category().message(e); }

// The name used in error texts: the program's file name, not the folder it lives in.
std::string display_name(std::string_view program) {
  const auto slash = program.rfind('/');
  return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  // The regular-file test matters because folders usually carry the execute bit too. stat follows
  // links, so a link to a program counts.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> search_path(std::string_view name, std::string_view path_list) {
  std::size_t start = 0;
  // `<=` lets an empty last entry be visited as well. For "/a::/b" the entries are "/a", "" and
  // "/b"; after the last one `end` is the list's size, so `start` becomes size + 1 and the loop
  // ends.
  while (start <= path_list.size()) {
    auto end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    auto dir = path_list.substr(start, end - start);
    // An empty entry means the current folder; we do not honour that for a desktop program.
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string_view parent_path_env() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// A pipe whose ends are close-on-exec and not among 0-2 (a dup2 onto the same number would keep
// close-on-exec and lose the stream in the child).
Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(errno_text(errno));
  // Both ends get an owner before anything else can fail, so the early return below closes them.
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    // Asks for the lowest free number from 3 up. The kernel hands out 0-2 only when this process
    // runs with one of its standard streams closed.
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return err(errno_text(errno));
    end.reset(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return {};
}

void set_nonblocking(int fd) {
  // A stream that was not piped has no descriptor here, so callers may pass -1.
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// write() that reports EPIPE instead of raising SIGPIPE, whatever this process does with the signal.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // A SIGPIPE from write() goes to the writing thread. Blocked, it stays pending instead of ending
  // the process, and can be taken off below before the old mask returns.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  // Takes off only the signal this write raised. One that was already pending belongs to someone
  // else and is left for them.
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The mask and signal calls may change errno, and callers decide on EINTR, EAGAIN or EPIPE from
  // the write itself.
  errno = saved;
  return n;
}

// Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++ callers.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus decode_wait_status(int st) {
  ExitStatus s;
  // At most one of the two is set: exit(3) gives code 3 and no signal, a child ended by SIGKILL
  // gives signal 9 and no code.
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

int poll_timeout_ms(Deadline until) {
  if (until == kNoDeadline) return -1;
  const auto left = until - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  // Rounded up, so 0.4 ms left becomes 1 and not 0; rounding down would make the callers' loops
  // spin through the last fraction of a millisecond. The cap of one day keeps the value inside an
  // int, and a longer wait simply polls again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

// A self-pipe that a cancellation token writes to, so poll() wakes up on cancellation.
struct Waker {
  UniqueFd read_end, write_end;
  runtime::CancelCallback registration;  // declared last: unregistered before the pipe closes

  Status arm(const runtime::CancellationToken& cancel) {
    // Without a pipe read_end stays empty, and the poll loops leave it out.
    if (!cancel.can_be_cancelled()) return {};
    TRY(make_pipe(read_end, write_end));
    set_nonblocking(read_end.get());
    // The callback runs on behalf of whoever cancels, so a full pipe must not hold it up. The byte
    // is not read back: the read end stays readable from then on, and a loop that goes on after a
    // cancellation has to stop polling it.
    set_nonblocking(write_end.get());
    registration = cancel.on_cancel([fd = write_end.get()] {
      const char byte = 1;
      (void)write_no_sigpipe(fd, &byte, 1);
    });
    return {};
  }
};

}  // namespace

// ExitStatus

std::string ExitStatus::describe() const {
  // Code 1 reads "exit code 1", signal 9 reads "signal 9 (SIGKILL)"; a signal without an
  // abbreviation is given by number alone.
  if (code) return fmt::format("exit code {}", *code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    return abbrev ? fmt::format("signal {} (SIG{})", *signal, abbrev) : fmt::format("signal {}", *signal);
  }
  return "unknown exit status";
}

// Child

Child::Child(std::string name, int pid, std::uint64_t registry_id, UniqueFd in, UniqueFd out, UniqueFd err)
    : name_(std::move(name)),
      pid_(pid),
      registry_id_(registry_id),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      pidfd_(open_pidfd(pid)) {}

// The source's pid becomes -1, which turns its destructor into a no-op; otherwise it would kill
// the child that has just moved. The mutex is not moved, the new object has its own, so no other
// thread may be using the source during the move.
Child::Child(Child&& o) noexcept
    : name_(std::move(o.name_)),
      pid_(std::exchange(o.pid_, -1)),
      registry_id_(o.registry_id_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      pidfd_(std::move(o.pidfd_)),
      reaped_(o.reaped_),
      status_(o.status_) {}

Child::~Child() {
  if (pid_ < 0) return;
  bool reaped;
  {
    std::lock_guard lock(mutex_);
    reaped = reaped_;
  }
  // The lock is released by now because kill() and wait() take it themselves. A child still
  // running is killed with its group and then waited for, so the destructor blocks until it has
  // ended and leaves no zombie.
  if (reaped) return;
  (void)kill(SIGKILL);
  (void)wait();
}

Status Child::write_stdin(std::string_view data) {
  if (!stdin_) return err(fmt::format("write {} stdin: {}", name_, errno_text(EBADF)));
  // write() may take only part of the data, so what it took is cut from the front and the rest is
  // offered again.
  while (!data.empty()) {
    ssize_t n = write_no_sigpipe(stdin_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Happens only on a non-blocking pipe that is full. Waiting in poll() makes this call behave
      // as on a blocking one.
      if (errno == EAGAIN) {
        pollfd p{stdin_.get(), POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return err(fmt::format("write {} stdin: {}", name_, errno_text(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {
Result<std::size_t> read_from(int fd, std::span<char> buffer, std::string_view name, std::string_view stream) {
  if (fd < 0) return err(fmt::format("read {} {}: {}", name, stream, errno_text(EBADF)));
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // Zero is passed on as a success and means end of stream, provided the buffer is not empty.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return err(fmt::format("read {} {}: {}", name, stream, errno_text(errno)));
  }
}
}  // namespace

Result<std::size_t> Child::read_stdout(std::span<char> buffer) {
  return read_from(stdout_.get(), buffer, name_, "stdout");
}

Result<std::size_t> Child::read_stderr(std::span<char> buffer) {
  return read_from(stderr_.get(), buffer, name_, "stderr");
}

Result<bool> Child::has_exited() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return true;
  }
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so its pid stays reserved and reap() can still
  // collect the status. With WNOHANG the call also succeeds when nothing has ended; `info` was
  // zeroed, so si_pid then stays 0.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    const int e = errno;
    std::lock_guard lock(mutex_);
    if (reaped_) return true;  // another thread reaped it meanwhile
    return err(fmt::format("wait {}: {}", name_, errno_text(e)));
  }
  return info.si_pid != 0;
}

Result<ExitStatus> Child::reap() {
  std::lock_guard lock(mutex_);
  // The status can be collected from the kernel once; later calls get the saved copy.
  if (reaped_) return status_;
  auto& registry = ChildRegistry::instance();
  // Off the registry before the pid is freed, so kill_all can never signal a recycled pid.
  std::lock_guard registry_lock(registry.mutex_);
  registry.children_.erase(registry_id_);
  int st = 0;
  for (;;) {
    // Blocks with both locks held, so reap() is called only after waitid has reported the exit,
    // and waitpid then returns at once. Called on a running child it would hold up kill(), spawn()
    // and kill_all().
    if (::waitpid(pid_, &st, 0) == pid_) break;
    if (errno == EINTR) continue;
    return err(fmt::format("wait {}: {}", name_, errno_text(errno)));
  }
  status_ = decode_wait_status(st);
  reaped_ = true;
  TLOG_DEBUG(kLogTarget, "child ended", {"program", name_}, {"pid", pid_}, {"status", status_.describe()});
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (pid_ < 0) return err("wait: no child");
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (reaped_) return status_;
    }
    siginfo_t info{};
    // Sleeps without the lock, so another thread can still call kill() on this child. The status
    // is left in place for reap(), which takes it under the lock.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return reap();
    if (errno == EINTR) continue;
    const int e = errno;
    std::lock_guard lock(mutex_);
    // If another thread reaped the child between the check above and waitid, the call fails with
    // ECHILD although the status is known.
    if (reaped_) return status_;
    return err(fmt::format("wait {}: {}", name_, errno_text(e)));
  }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!TRY(has_exited())) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(TRY(reap()));
}

Result<ExitStatus> Child::wait(const runtime::CancellationToken& cancel, Deadline deadline) {
  Waker waker;
  TRY_CTX(waker.arm(cancel), fmt::format("wait {}", name_));
  for (;;) {
    // The exit is tested first, so a child that ended just as the token was cancelled or the
    // deadline passed still yields its status. On cancellation or timeout the child is left
    // running; ending it is up to the caller.
    if (TRY(has_exited())) return reap();
    if (cancel.is_cancelled()) return err(fmt::format("wait {}: cancelled", name_));
    if (SteadyClock::now() >= deadline) return err(fmt::format("wait {}: timed out", name_));
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    // A pidfd becomes readable when its child ends, so poll() wakes for the exit, the cancellation
    // or the deadline, whichever comes first. The results are not inspected: the loop asks each
    // question again.
    if (pidfd_) fds[n++] = pollfd{pidfd_.get(), POLLIN, 0};
    if (waker.read_end) fds[n++] = pollfd{waker.read_end.get(), POLLIN, 0};
    Deadline until = deadline;
    if (!pidfd_) until = std::min(until, SteadyClock::now() + kExitPollInterval);
    ::poll(fds.data(), n, poll_timeout_ms(until));
  }
}

Status Child::kill(int sig) {
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ < 0) return {};
  // Unreaped, the child keeps its pid and with it the process group id, so this cannot hit a
  // stranger's group.
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) return err(fmt::format("kill {}: {}", name_, errno_text(errno)));
  // ESRCH also ends up here: a group that is already gone needs no signal, so it counts as
  // success.
  return {};
}

Status Child::kill() { return kill(SIGKILL); }

// spawn

namespace {

// Ties the two spawn structures to a scope, so each early return in the spawn functions frees
// them. Copying is off because two copies would destroy the same contents twice.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Sets up fd `target` of the child. `ours` receives our end of a pipe.
Status plan_stream(SpawnAttrs& a, Stdio mode, int target, UniqueFd& ours, UniqueFd& theirs) {
  switch (mode) {
    case Stdio::inherit:
      // With no action recorded, the child keeps our descriptor of that number.
      return {};
    case Stdio::null: {
      int rc = posix_spawn_file_actions_addopen(&a.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      return rc == 0 ? Status{} : err(errno_text(rc));
    }
    case Stdio::pipe: {
      // For stdin the child reads and we write; for stdout and stderr it is the other way round,
      // hence the swapped arguments.
      if (target == 0) {
        TRY(make_pipe(theirs, ours));
      } else {
        TRY(make_pipe(ours, theirs));
      }
      // The copy made by dup2 lacks close-on-exec, so it survives into the program. The action
      // only records the number: `theirs` has to stay open until posix_spawn has run.
      int rc = posix_spawn_file_actions_adddup2(&a.actions, theirs.get(), target);
      return rc == 0 ? Status{} : err(errno_text(rc));
    }
  }
  return {};
}

std::vector<std::string> child_environment(const ProcessCommand& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto key = entry.substr(0, entry.find('='));
    // Inherited entries that the command sets itself are dropped before its own are appended.
    // Otherwise the child would see the key twice, and getenv commonly returns the first, the
    // inherited one.
    const bool overridden =
        std::any_of(cmd.env.begin(), cmd.env.end(), [&](const auto& kv) { return kv.first == key; });
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [key, value] : cmd.env) env.push_back(key + "=" + value);
  return env;
}

Result<std::string> resolve_program(const ProcessCommand& cmd) {
  if (cmd.program.empty()) return err(errno_text(ENOENT));
  // A name with a slash is a path already and is not searched for; whether it can be run shows
  // when it is spawned.
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  std::string_view path_list = parent_path_env();
  for (const auto& [key, value] : cmd.env) {
    // The child's own PATH decides where its program is looked up, in place of this process's.
    if (key == "PATH") path_list = value;
  }
  auto found = search_path(cmd.program, path_list);
  if (!found) return err(errno_text(ENOENT));
  return found->string();
}

}  // namespace

Result<Child> spawn(const ProcessCommand& cmd) {
  const std::string name = display_name(cmd.program);
  const std::string context = fmt::format("spawn {}", name);
  const std::string path = TRY_CTX(resolve_program(cmd), context);

  // Checked ahead of the spawn so that the error can name the folder. posix_spawn returns a single
  // error number, which does not tell a missing folder from a missing program.
  if (cmd.cwd) {
    struct stat st {};
    if (::stat(cmd.cwd->c_str(), &st) != 0) {
      return err(fmt::format("{}: working folder {}: {}", context, cmd.cwd->string(), errno_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return err(fmt::format("{}: working folder {}: {}", context, cmd.cwd->string(), errno_text(ENOTDIR)));
    }
  }

  SpawnAttrs a;
  UniqueFd in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
  TRY_CTX(plan_stream(a, cmd.stdin_mode, 0, in_ours, in_theirs), context);
  TRY_CTX(plan_stream(a, cmd.stdout_mode, 1, out_ours, out_theirs), context);
  TRY_CTX(plan_stream(a, cmd.stderr_mode, 2, err_ours, err_theirs), context);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&a.actions, cmd.cwd->c_str());
  // Whatever descriptors other parts of the process (or libraries) left inheritable stay with us.
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);

  // A fresh process group (so a deadline can kill grandchildren too), every signal back to its
  // default disposition (SIGPIPE above all: we ignore it, a pipeline tool must not) and nothing
  // blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Zero makes the child the leader of a new group whose id is its own pid; Child::kill and
  // kill_all rely on that when they signal -pid.
  posix_spawnattr_setpgroup(&a.attr, 0);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawnattr_setsigmask(&a.attr, &none);

  std::vector<std::string> args_storage;
  args_storage.reserve(cmd.args.size() + 1);
  // argv[0] is the program as the command names it, not the path the search found.
  args_storage.push_back(cmd.program);
  args_storage.insert(args_storage.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // The pointers refer into args_storage, so it must be complete before this loop and stay
  // unchanged until posix_spawn returns. The same holds for env_storage below.
  for (auto& s : args_storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = child_environment(cmd);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  auto& registry = ChildRegistry::instance();
  pid_t pid = -1;
  std::uint64_t id = 0;
  {
    // Held from before the start until the child is registered, so kill_all() cannot run in
    // between and miss a child that already exists.
    std::lock_guard lock(registry.mutex_);
    int rc = posix_spawn(&pid, path.c_str(), &a.actions, &a.attr, argv.data(), envp.data());
    if (rc != 0) return err(fmt::format("{}: {}", context, errno_text(rc)));
    id = registry.next_id_++;
    registry.children_.emplace(id, pid);
  }
  TLOG_DEBUG(kLogTarget, "child started", {"program", name}, {"pid", pid});
  // Our copies of the child's pipe ends close as this function returns. If they stayed open,
  // reading its stdout would not reach end of stream after the child is gone.
  return Child(name, pid, id, std::move(in_ours), std::move(out_ours), std::move(err_ours));
}

Result<int> spawn_detached(const ProcessCommand& cmd) {
  const std::string name = display_name(cmd.program);
  const std::string context = fmt::format("spawn {}", name);
  const std::string path = TRY_CTX(resolve_program(cmd), context);

  SpawnAttrs a;
  UniqueFd unused_ours, unused_theirs;
  // Stdio::null creates no pipe, so the two descriptors stay empty and serve only to fill the
  // parameters.
  for (int target = 0; target < 3; ++target) TRY_CTX(plan_stream(a, Stdio::null, target, unused_ours, unused_theirs), context);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&a.actions, cmd.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // A session of its own also means a new process group without our terminal. The child is not
  // entered in the registry, so kill_all() at exit leaves it running.
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawnattr_setsigmask(&a.attr, &none);

  std::vector<std::string> args_storage;
  args_storage.push_back(cmd.program);
  args_storage.insert(args_storage.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& s : args_storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = child_environment(cmd);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, path.c_str(), &a.actions, &a.attr, argv.data(), envp.data()); rc != 0)
    return err(fmt::format("{}: {}", context, errno_text(rc)));
  TLOG_DEBUG(kLogTarget, "detached child started", {"program", name}, {"pid", pid});
  try {
    // Nobody holds a Child for this pid, so a thread waits for it and discards the status. The
    // thread captures just the number and needs nothing from the caller.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the reaper the ended child stays a zombie until this process ends.
  }
  return static_cast<int>(pid);
}

// run

namespace {

// Keeps a bounded part of a stream, either its first `cap` bytes or, with keep_tail, its last. In
// tail mode `data` may hold up to twice the cap between calls, so a final trim() is needed before
// it is handed on.
struct Capture {
  std::string data;
  bool truncated = false;
  bool keep_tail = false;
  void append(const char* bytes, std::size_t n, std::size_t cap) {
    if (keep_tail) {
      data.append(bytes, n);
      // Trimmed in steps of at least `cap`, so a long stream costs linear time.
      if (data.size() > 2 * cap) trim(cap);
      return;
    }
    // With a cap of 10 and 8 bytes held, 5 more leave room for 2: those are kept, the other 3
    // dropped and `truncated` set. Exactly filling the cap does not count as truncated.
    const std::size_t room = cap > data.size() ? cap - data.size() : 0;
    if (n > room) truncated = true;
    data.append(bytes, std::min(n, room));
  }
  void trim(std::size_t cap) {
    if (!keep_tail || data.size() <= cap) return;
    truncated = true;
    data.erase(0, data.size() - cap);
  }
};

// Reads what is there; closes the fd at end of stream or on a read error.
void drain(UniqueFd& fd, Capture& capture, std::size_t cap) {
  std::array<char, 64 * 1024> buffer;
  // Expects a non-blocking descriptor, since only EAGAIN ends the loop while the stream is open.
  // Bytes beyond the cap are still read and then dropped, so the child does not stall on a full
  // pipe.
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      capture.append(buffer.data(), static_cast<std::size_t>(n), cap);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();
    return;
  }
}

}  // namespace

namespace {

// run() once the child has started.
Result<RunOutput> run_started(Child& child, const ProcessCommand& cmd, const RunOptions& options) {
  // Drives the child through three stages. With a deadline at 10 s and a kill_grace of 2 s,
  // SIGTERM goes out at 10 s, SIGKILL at 12 s, and from 14 s on an ended child's open pipes are no
  // longer waited for. Cancellation and timeout come back as flags in the result, not as errors.
  const std::string context = fmt::format("run {}", display_name(cmd.program));

  UniqueFd in = child.take_stdin(), out = child.take_stdout(), errs = child.take_stderr();
  // One thread serves all three streams, so none may block. If it sat in a write to stdin while
  // the child sat in a write to a full stdout, neither would move.
  set_nonblocking(in.get());
  set_nonblocking(out.get());
  set_nonblocking(errs.get());
  std::string_view input = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  // With nothing to send, stdin closes at once and a child that reads it sees end of file.
  if (input.empty()) in.reset();

  Waker waker;
  TRY_CTX(waker.arm(options.cancel), context);

  RunOutput result;
  Capture out_capture, err_capture;
  out_capture.keep_tail = err_capture.keep_tail = options.keep_tail;
  enum class Stage { running, terminating, killing } stage = Stage::running;
  Deadline stage_deadline = kNoDeadline;
  bool exited = false;

  for (;;) {
    if (!exited) exited = TRY_CTX(child.has_exited(), context);
    // Both conditions are needed: output can still lie in the pipes after the exit, and a
    // grandchild may hold them open and go on writing.
    if (exited && !out && !errs) break;

    const auto now = SteadyClock::now();
    // Only the first cause is acted on, since the stage leaves `running` here. If the token is
    // cancelled and the deadline has passed as well, the result says cancelled.
    if (stage == Stage::running && (options.cancel.is_cancelled() || now >= options.deadline)) {
      (options.cancel.is_cancelled() ? result.cancelled : result.timed_out) = true;
      TRY_CTX(child.kill(SIGTERM), context);
      stage = Stage::terminating;
      stage_deadline = runtime::deadline_in(options.kill_grace);
    } else if (stage == Stage::terminating && now >= stage_deadline) {
      // Sent even if the child itself has ended: has_exited() did not reap it, so its group id is
      // still valid and the signal reaches grandchildren that remain.
      TRY_CTX(child.kill(SIGKILL), context);
      stage = Stage::killing;
      stage_deadline = runtime::deadline_in(options.kill_grace);
    } else if (stage == Stage::killing && exited && now >= stage_deadline) {
      break;  // whatever still holds our pipes left the process group; stop waiting for it
    }

    std::array<pollfd, 5> fds{};
    nfds_t n = 0;
    auto add = [&](const UniqueFd& fd, short events) {
      if (fd) fds[n++] = pollfd{fd.get(), events, 0};
    };
    add(out, POLLIN);
    add(errs, POLLIN);
    add(in, POLLOUT);
    // Left out after the exit, because a pidfd stays readable and poll() would return at once
    // while the pipes are still being read.
    if (!exited && child.pidfd() >= 0) fds[n++] = pollfd{child.pidfd(), POLLIN, 0};
    // The byte of a cancellation stays in the pipe, so polling it in the later stages would keep
    // the loop from sleeping.
    if (stage == Stage::running) add(waker.read_end, POLLIN);
    Deadline until = stage == Stage::running ? options.deadline : stage_deadline;
    if (!exited && child.pidfd() < 0) until = std::min(until, SteadyClock::now() + kExitPollInterval);
    if (::poll(fds.data(), n, poll_timeout_ms(until)) < 0 && errno != EINTR) {
      return err(fmt::format("{}: poll: {}", context, errno_text(errno)));
    }

    // Reads without looking at what poll() reported: on a stream with nothing ready, drain() gets
    // EAGAIN and returns.
    if (out) drain(out, out_capture, options.max_output);
    if (errs) drain(errs, err_capture, options.max_output);
    while (in && !input.empty()) {
      ssize_t w = write_no_sigpipe(in.get(), input.data(), input.size());
      if (w > 0) {
        input.remove_prefix(static_cast<std::size_t>(w));
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && errno == EAGAIN) {
        // The pipe is full. The rest stays in `input`, and POLLOUT wakes the loop when the child
        // has read some.
        break;
      } else {
        in.reset();  // the child stopped reading (EPIPE); it decides what that means
      }
    }
    // All input is delivered; closing the pipe is what tells the child that no more will come.
    if (in && input.empty()) in.reset();
  }

  // Both ways out of the loop require the exit to have been seen, so this collects the status
  // without waiting.
  result.status = TRY_CTX(child.wait(), context);
  out_capture.trim(options.max_output);
  err_capture.trim(options.max_output);
  result.stdout_data = std::move(out_capture.data);
  result.stdout_truncated = out_capture.truncated;
  result.stderr_data = std::move(err_capture.data);
  result.stderr_truncated = err_capture.truncated;
  return result;
}

}  // namespace

Expected<RunOutput, RunFailure> run_apart(const ProcessCommand& cmd, RunOptions options) {
  ProcessCommand c = cmd;
  // An option only ever turns a stream into a pipe. With the option off, the mode set in the
  // command stands.
  if (options.stdin_data) c.stdin_mode = Stdio::pipe;
  if (options.capture_stdout) c.stdout_mode = Stdio::pipe;
  if (options.capture_stderr) c.stderr_mode = Stdio::pipe;
  auto child = spawn(c);
  if (!child) return std::unexpected(RunFailure{RunFailure::Kind::spawn, std::move(child).error()});
  // If this fails midway, the child is still owned here, and its destructor kills and reaps it on
  // return.
  auto ran = run_started(*child, cmd, options);
  if (!ran) return std::unexpected(RunFailure{RunFailure::Kind::running, std::move(ran).error()});
  return std::move(*ran);
}

Result<RunOutput> run(const ProcessCommand& cmd, RunOptions options) {
  // Drops the kind of failure and keeps its text, for callers that need not know whether the start
  // or the run failed.
  auto ran = run_apart(cmd, std::move(options));
  if (!ran) return err(std::move(ran.error().text));
  return std::move(*ran);
}

std::future<std::string> collect_in_background(UniqueFd fd, std::size_t max_bytes) {
  // The task owns the descriptor and occupies one pool thread until end of stream or a read error.
  // It returns at most the first max_bytes and reads the rest away, so the writer is not held up.
  return runtime::blocking_pool().spawn([fd = std::move(fd), max_bytes]() mutable {
    Capture capture;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        capture.append(buffer.data(), static_cast<std::size_t>(n), max_bytes);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd.get(), POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      break;
    }
    return std::move(capture.data);
  });
}

// find_program

Result<std::filesystem::path> find_program(std::string_view name, const std::filesystem::path& beside) {
  // A name that is empty or contains a slash is reported as not found, without a look at the disk.
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    if (!beside.empty()) {
      // The folder given by the caller goes before PATH, so a program placed there wins over an
      // installed one of the same name.
      auto candidate = beside / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (auto found = search_path(name, parent_path_env())) return *found;
  }
  return err(fmt::format("find {}: {}", name, errno_text(ENOENT)));
}

Result<std::filesystem::path> find_program(std::string_view name) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link to our own executable cannot be read, the empty folder skips that step and only
  // PATH is searched.
  return find_program(name, ec ? std::filesystem::path() : exe.parent_path());
}

// ChildRegistry

ChildRegistry& ChildRegistry::instance() {
  // Never destroyed: children may be reaped (and the exit hook may run) after static destructors.
  static ChildRegistry* registry = [] {
    auto* r = new ChildRegistry();
    // Registered once, with the registry's creation. It runs on a normal exit(); a process ended
    // by a signal or _exit() does not get here.
    std::atexit([] { ChildRegistry::instance().kill_all(); });
    return r;
  }();
  return *registry;
}

std::size_t ChildRegistry::kill_all() {
  // Signals are sent with the lock held: a registered child is never reaped while we hold it, so
  // its pid cannot have been handed to another process.
  std::lock_guard lock(mutex_);
  // Counts what is registered, including children that have ended but are not reaped yet.
  const std::size_t count = children_.size();
  for (const auto& [id, pid] : children_) ::kill(-pid, SIGKILL);
  // The Child objects still own their pids and reap them later; their erase then finds no entry,
  // which does no harm.
  children_.clear();
  return count;
}

std::size_t ChildRegistry::size() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

}  // namespace talvora_offline_lib::util
