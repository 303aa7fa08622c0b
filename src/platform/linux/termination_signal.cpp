// A self-pipe: the handler only writes one byte, which is async-signal-safe, and the waiting thread
// reads it. Blocking the signals in every thread instead would have to happen before the first
// thread starts, which the logger's writer thread already has.
#include "platform/termination_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace talvora_offline_lib::platform {
namespace {

int g_pipe[2] = {-1, -1};
std::once_flag g_once;
Status g_installed;

extern "C" void on_termination_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

Status install_once() {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return err(fmt::format("termination signals: {}", std::error_code(errno, std::system_category()).message()));
  }
  // The read end blocks; only the handler's end must never block.
  ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      return err(fmt::format("termination signals: {}", std::error_code(errno, std::system_category()).message()));
    }
  }
  return {};
}

}  // namespace

Status install_termination_handlers() {
  std::call_once(g_once, [] { g_installed = install_once(); });
  return g_installed;
}

int wait_for_termination_signal() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;  // the pipe is gone: nothing can wake us any more, so stop
  }
}

void request_termination() { ::kill(::getpid(), SIGTERM); }

}  // namespace talvora_offline_lib::platform
