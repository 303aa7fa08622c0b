#pragma once
// The one way this program starts child processes (ffmpeg, the after-meeting command).
//
// No shell is involved: the program and each argument are separate argv entries. Every child starts
// in its own process group with default signal dispositions (SIGPIPE included, which this process
// ignores), no blocked signals and none of our descriptors except the three standard ones. Running
// children are listed in the ChildRegistry, which kills them all when the process exits.
//
//   ProcessCommand cmd{.program = TRY(find_program("ffmpeg")).string(), .args = {"-version"}};
//   auto out = TRY(run(cmd, {.deadline = deadline_in(10s), .capture_stdout = true}));
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/unique_fd.hpp"

namespace talvora_offline_lib::util {

enum class Stdio { inherit, null, pipe };

struct ProcessCommand {
  // An absolute or relative path (anything with a '/'), or a bare name looked up on PATH (the PATH
  // given in `env` when there is one, else ours).
  std::string program;
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::filesystem::path> cwd;
  // Added to (or replacing entries of) our environment.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::null;  // a child must not read our standard input by accident
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
};

struct [[nodiscard]] ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
  // "exit code 3", "signal 9 (Killed)".
  std::string describe() const;
};

// A started child. Dropping it while the child still runs kills its process group and reaps it, so
// no child outlives its owner by accident.
class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  // Becomes readable once the child has ended (for poll()); -1 where the kernel has no pidfd.
  int pidfd() const { return pidfd_.get(); }
  // Our ends of the pipes (-1 when that stream is not a pipe or was taken).
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // Signals end of input to the child.
  void close_stdin() { stdin_.reset(); }

  // Writes all of data to the child's standard input ("write {name} stdin: Broken pipe" once the
  // child closed it). Never raises SIGPIPE in this process.
  Status write_stdin(std::string_view data);
  // Reads what is available (blocking until something is); 0 at end of output.
  Result<std::size_t> read_stdout(std::span<char> buffer);
  Result<std::size_t> read_stderr(std::span<char> buffer);

  // Has the child ended? Leaves it unreaped, so its pid and process group stay reserved for it and
  // kill() stays safe until wait() reaps it.
  Result<bool> has_exited();
  // Blocks until the child ends and reaps it. Repeated calls give the same status.
  Result<ExitStatus> wait();
  // The status when the child has ended (and reaps it), nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Like wait(), giving up with "wait {name}: cancelled" or "wait {name}: timed out"; the child is
  // left running then (kill it, or let the destructor do so).
  Result<ExitStatus> wait(const runtime::CancellationToken& cancel, runtime::Deadline deadline);

  // Sends sig to the child's whole process group. A no-op once the child has been reaped.
  Status kill(int sig);
  Status kill();  // SIGKILL

 private:
  friend Result<Child> spawn(const ProcessCommand& cmd);
  Child(std::string name, int pid, std::uint64_t registry_id, UniqueFd in, UniqueFd out, UniqueFd err);
  // Reaps an ended child and takes it off the registry.
  Result<ExitStatus> reap();

  std::string name_;
  int pid_ = -1;
  std::uint64_t registry_id_ = 0;
  UniqueFd stdin_, stdout_, stderr_;
  UniqueFd pidfd_;  // readable once the child has ended; -1 where the kernel has no pidfd
  std::mutex mutex_;  // guards reaped_/status_ against a kill racing the reap
  bool reaped_ = false;
  ExitStatus status_;
};

// Starts the child. Errors: "spawn {program}: {cause}", e.g. "spawn ffmpeg: No such file or directory".
Result<Child> spawn(const ProcessCommand& cmd);

// Starts a child that is not ours to manage: in a session of its own (so it outlives this process,
// its process group and its terminal), with its standard streams on /dev/null whatever `cmd` says,
// default signal dispositions, none of our descriptors, and not in the ChildRegistry. A thread of
// ours reaps it when it ends. Answers its pid. Errors: "spawn {program}: {cause}".
Result<int> spawn_detached(const ProcessCommand& cmd);

struct RunOptions {
  runtime::Deadline deadline = runtime::kNoDeadline;
  runtime::CancellationToken cancel = runtime::CancellationToken::never();
  // Written to the child's standard input, which is then closed (overrides stdin_mode).
  std::optional<std::string> stdin_data;
  bool capture_stdout = false;  // overrides stdout_mode with a pipe
  bool capture_stderr = false;  // overrides stderr_mode with a pipe
  // Bytes kept per captured stream; the rest is read and dropped so the child never blocks on us.
  std::size_t max_output = 16 * 1024 * 1024;
  // Keep the last max_output bytes of a longer stream instead of the first (error output, whose end
  // tells what went wrong).
  bool keep_tail = false;
  // Between SIGTERM and SIGKILL once the deadline passed or the token was cancelled.
  std::chrono::milliseconds kill_grace{2000};
};

struct RunOutput {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;  // the deadline passed and the process group was killed
  bool cancelled = false;  // the token was cancelled and the process group was killed
};

// Runs the child to its end. A non-zero exit is not an error here: look at status. Errors are for
// failures to start or to talk to the child. Captured output is read until every holder of the
// pipes has closed them, so a background grandchild that keeps them open keeps run() waiting until
// the deadline kills the group: give a deadline to anything that may leave helpers behind.
Result<RunOutput> run(const ProcessCommand& cmd, RunOptions options = {});

// Reads fd to its end on the blocking pool, keeping at most max_bytes (e.g. a child's standard
// error while its standard output is streamed elsewhere).
std::future<std::string> collect_in_background(UniqueFd fd, std::size_t max_bytes);

// Looks for an executable `name` beside the running executable (or in `beside` when given), then
// on PATH. Error: "find {name}: No such file or directory".
Result<std::filesystem::path> find_program(std::string_view name);
Result<std::filesystem::path> find_program(std::string_view name, const std::filesystem::path& beside);

// Every child started by spawn() that has not been reaped yet.
class ChildRegistry {
 public:
  // The process-wide registry; kill_all() runs at normal process exit.
  static ChildRegistry& instance();

  // Sends SIGKILL to the process group of every registered child and empties the registry.
  // Returns how many children there were.
  std::size_t kill_all();
  std::size_t size() const;

 private:
  friend Result<Child> spawn(const ProcessCommand& cmd);
  friend class Child;
  ChildRegistry() = default;

  mutable std::mutex mutex_;  // also held across spawning, so kill_all cannot miss a child being born
  std::unordered_map<std::uint64_t, int> children_;  // registration number -> pid (= process group)
  std::uint64_t next_id_ = 1;
};

}  // namespace talvora_offline_lib::util
