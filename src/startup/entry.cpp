/*
 * Readies the process, then hands the command line to the mode dispatcher; preparation comes first
 * so that no mode opens a file while a standard descriptor is missing.
 */
#include "startup/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/x11_threads.hpp"
#include "startup/run_modes.hpp"
#include "util/panic.hpp"

namespace talvora_offline_lib::startup {

void prepare_process() {
  platform::init_x11_threads();
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) std::abort();
    // Open takes the lowest free number, so with 0 in use and 1 closed it normally returns 1 and
    // nothing needs moving.
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  util::name_current_thread("main");
}

int main_entry(int argc, char** argv) {
  prepare_process();
  dispatch_command_line(argc, argv);
  return 0;
}

}  // namespace talvora_offline_lib::startup
