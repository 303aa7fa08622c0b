/*
 * Shows a notification through libnotify, which it initialises on first need.
 */
#include "desktop/notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

namespace talvora_offline_lib::desktop {

Status show_notification(std::string_view title, std::string_view body) {
  static std::mutex mutex;
  // Held for the whole call, so that two threads cannot both initialise the library.
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init("Talvora Morvane")) return err("notifications: no notification service");
  // Copied because the library wants NUL-terminated text, which a string_view does not promise.
  const std::string t(title);
  const std::string b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return {};
  std::string text = error ? error->message : "not shown";
  g_clear_error(&error);
  return err("notifications: " + text);
}

}  // namespace talvora_offline_lib::desktop
