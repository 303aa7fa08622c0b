#pragma once
// The built morvane-devserver as a child process: started over a temporary data folder, waited for
// until its ready line, and stopped with SIGTERM.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvora_test {

class DevServerProcess {
 public:
  // Starts the server with `args` (after the program path). Fails the calling test (ADD_FAILURE)
  // when no ready line arrives; ready() tells.
  explicit DevServerProcess(const std::vector<std::string>& args);
  ~DevServerProcess();  // stop(), when still running
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  bool ready() const { return port_ > 0; }
  const std::string& ready_line() const { return ready_line_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // Sends SIGTERM and waits; answers the exit status (-1 unless it exited normally).
  int stop();
  // What the server wrote on standard error so far (its log).
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::filesystem::path log_path_;
  std::string ready_line_;
  int port_ = 0;
  std::string token_;
};

// Runs the server with `args` to its end (for arguments it refuses): exit status and standard error.
struct DevServerRun {
  int exit_code = -1;
  std::string err;
};
DevServerRun run_devserver_to_end(const std::vector<std::string>& args);

}  // namespace talvora_test
