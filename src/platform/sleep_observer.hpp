#pragma once
// Notice of the machine going to sleep and waking up. The will-sleep reaction runs before the
// machine sleeps: the observer holds a sleep delay for it and lets go when the reaction returns.
// Linux: logind's PrepareForSleep signal on the system bus, with a "sleep" delay inhibitor.
#include <functional>
#include <memory>

namespace talvora_offline_lib::platform {

class SleepObserver {
 public:
  virtual ~SleepObserver() = default;
};

// `on_power` runs on the observer's own thread: true before sleep, false after wake. Answers an
// observer that does nothing when the system bus cannot be reached (logged).
std::unique_ptr<SleepObserver> observe_sleep(std::function<void(bool will_sleep)> on_power);

}  // namespace talvora_offline_lib::platform
