/*
 * Ends a process with a polite signal, polls every 10 ms through a grace period, then sends
 * SIGKILL. end_child learns of the exit from waitpid, which also reaps; end_process cannot wait
 * for a stranger and reads its state from /proc.
 */
#include "support/child_end.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

namespace talvora_test {

namespace {

// Whether `pid` has ended: gone, or a zombie nobody here reaps.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  // The name in parentheses may itself hold spaces or ')', so the last one counts: in "12 (a b) Z
  // 1" it is at 7 and the state at 9.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

}  // namespace

int end_child(pid_t pid, std::chrono::milliseconds grace, int sig) {
  // kill would take zero or a negative pid as a group of processes.
  if (pid <= 0) return -1;
  int status = 0;
  const auto reaped = [&](int flags) {
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) return 1;
      if (r == 0) return 0;
      if (errno != EINTR) return -1;  // not our child, or reaped already
    }
  };
  // Reaps a child that has already exited, keeping its own status and sending no signal.
  if (int r = reaped(WNOHANG); r != 0) return r > 0 ? status : -1;
  ::kill(pid, sig);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (int r = reaped(WNOHANG); r != 0) return r > 0 ? status : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  return reaped(0) > 0 ? status : -1;
}

void end_process(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0 || process_ended(pid)) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Gone as soon as the kernel has torn it down.
      while (!process_ended(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace talvora_test
