/*
 * Passes each notification straight to the desktop module and returns its status unchanged; the
 * class holds no state of its own between calls.
 */
#include "platform/notifier.hpp"

#include "desktop/notifications.hpp"

namespace talvora_offline_lib::platform {
namespace {

class DesktopNotifier final : public Notifier {
 public:
  Status show(std::string_view title, std::string_view body) override {
    return desktop::show_notification(title, body);
  }
};

}  // namespace

std::shared_ptr<Notifier> make_notifier() { return std::make_shared<DesktopNotifier>(); }

}  // namespace talvora_offline_lib::platform
