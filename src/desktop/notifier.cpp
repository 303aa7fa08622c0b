/*
 * Puts show_notification behind the platform's notifier interface, so that code holding a Notifier
 * can show notifications without naming the desktop function.
 */
#include "desktop/notifications.hpp"

namespace talvora_offline_lib::desktop {
namespace {

class DesktopNotifier final : public platform::Notifier {
 public:
  Status show(std::string_view title, std::string_view body) override {
    return show_notification(title, body);
  }
};

}  // namespace

std::shared_ptr<platform::Notifier> make_notifier() { return std::make_shared<DesktopNotifier>(); }

}  // namespace talvora_offline_lib::desktop
