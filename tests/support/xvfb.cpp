#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/child_end.hpp"

namespace talvora_test {

Xvfb::Xvfb(const std::string& screen) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    // -noreset: without it the server resets when the readiness probe below disconnects, and a
    // test that connects during that reset is refused.
    ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c = 0;
  while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // Ready once a client gets in.
  for (int i = 0; i < 100 && !number.empty() && display_.empty(); ++i) {
    if (Display* d = XOpenDisplay((":" + number).c_str())) {
      XCloseDisplay(d);
      display_ = ":" + number;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (display_.empty()) stop();
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  if (pid_ > 0) end_child(pid_);
  pid_ = -1;
}

}  // namespace talvora_test
