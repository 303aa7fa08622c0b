#pragma once
// System notifications (the desktop's notification service).
#include <memory>
#include <string_view>

#include "platform/notifier.hpp"

#include "util/result.hpp"

namespace talvora_offline_lib::desktop {

// Shows one notification from "Talvora Morvane". Fails when no notification service answers.
Status show_notification(std::string_view title, std::string_view body);

// The platform notifier over show_notification.
std::shared_ptr<platform::Notifier> make_notifier();

}  // namespace talvora_offline_lib::desktop
