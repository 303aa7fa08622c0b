#pragma once
// Running code in a child process: for behaviour that ends or changes the process (exits, fatal
// signals, closed standard descriptors, process-wide installs).
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvora_test {

struct ChildResult {
  int wait_status = 0;
  std::string out;  // standard output (with standard error when merged)
  std::string err;  // standard error when not merged

  bool exited() const;
  int exit_code() const;  // -1 unless exited
  bool signaled() const;
  int signal() const;  // 0 unless signaled
};

struct ChildOptions {
  bool merge_stderr = false;  // standard error into `out`, keeping the order of both
};

// Forks; the child runs `body` with standard output and error on pipes and ends with _exit(0) when
// `body` returns. The parent collects both streams and the wait status. Call from a test thread while
// no other threads run (the child has only the forking thread).
ChildResult run_forked(const std::function<void()>& body, ChildOptions options = {});

// Runs a program (argv[0] is the path and also the argument 0 it sees) with standard input on
// /dev/null. `env` entries are set, or unset when the value is none.
ChildResult run_program(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

}  // namespace talvora_test
