#include "platform/cpu_load.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace talvora_offline_lib::platform {
namespace {

// The runnable count of /proc/loadavg ("0.52 0.58 0.59 3/1210 4242": 3 runnable of 1,210), every
// thread of the system included.
std::optional<unsigned> runnable_in_system() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen, counts;
  if (!(in >> one >> five >> fifteen >> counts)) return std::nullopt;
  const auto slash = counts.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  try {
    return static_cast<unsigned>(std::stoul(counts.substr(0, slash)));
  } catch (...) {
    return std::nullopt;
  }
}

// This process's threads in state R, the reading one included.
unsigned runnable_here() {
  unsigned n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') ++n;
  }
  return n;
}

}  // namespace

std::optional<unsigned> threads_running_elsewhere() {
  std::optional<unsigned> most;
  for (int reading = 0; reading < 3; ++reading) {
    if (reading > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto all = runnable_in_system();
    if (!all) return std::nullopt;
    const unsigned here = runnable_here();
    const unsigned elsewhere = *all > here ? *all - here : 0;
    most = std::max(most.value_or(0), elsewhere);
  }
  return most;
}

std::optional<unsigned> processors_usable_here() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

}  // namespace talvora_offline_lib::platform
