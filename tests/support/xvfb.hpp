// A private Xvfb server for tests and benchmarks. It picks a free display itself (-displayfd), so
// suites started side by side never share one (one of them would lose it when the other ends).
#pragma once

#include <sys/types.h>

#include <string>

namespace talvora_test {

class Xvfb {
 public:
  // Starts Xvfb with one screen of `screen` (e.g. "1280x720x24"); display() is empty when it could
  // not start or no client got in.
  explicit Xvfb(const std::string& screen);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  // The server's process (to stop it as a hung display is stopped); -1 when it did not start.
  pid_t pid() const { return pid_; }

 private:
  void stop();

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace talvora_test
