#pragma once
// System notifications (the desktop's notification centre), for messages that matter when the
// application's windows are not in front.
#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification. Fails when no notification service answers.
  virtual Status show(std::string_view title, std::string_view body) = 0;
};
// The desktop session's service is desktop::make_notifier (desktop/notifications.hpp).

}  // namespace talvora_offline_lib::platform
