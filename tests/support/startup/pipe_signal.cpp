// Compiled into every test executable (see tests/CMakeLists.txt). A test process starts as the
// application's entry leaves it in one respect: SIGPIPE is ignored, so a write to a display or a
// socket whose peer has gone (an Xvfb a test ends while the X11 owner still holds its connection)
// fails with EPIPE instead of ending the whole test executable.
#include <signal.h>

namespace {

const bool kPipeSignalIgnored = [] {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}();

}  // namespace
