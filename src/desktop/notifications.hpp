#pragma once
// System notifications (the desktop's notification service).
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::desktop {

// Shows one notification from "Talvora Morvane". Fails when no notification service answers.
Status show_notification(std::string_view title, std::string_view body);

}  // namespace talvora_offline_lib::desktop
