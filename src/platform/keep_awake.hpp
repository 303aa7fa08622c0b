#pragma once
// Keeping the machine from idle sleep while work runs. An activity holds the system awake from the
// moment it begins until its object goes away; activities are independent of each other.
#include <memory>
#include <string_view>

namespace talvora_offline_lib::platform {

class KeepAwakeActivity {
 public:
  virtual ~KeepAwakeActivity() = default;  // ends the activity
};

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // Begins one activity; `reason` tells the user's system why it is held. Never fails: where the
  // system offers no way to hold it (or refuses), the activity holds nothing and the work goes on.
  virtual std::unique_ptr<KeepAwakeActivity> begin(std::string_view reason) = 0;
};

// The system's keep-awake: on Linux a logind inhibitor lock over the system bus. Without a system
// bus it logs that once and holds nothing.
std::shared_ptr<KeepAwake> make_keep_awake();

}  // namespace talvora_offline_lib::platform
