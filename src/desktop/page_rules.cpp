/*
 * Judges page addresses, host calls and navigations from their text and flags alone, and keeps no
 * state.
 */
#include "desktop/page_rules.hpp"

#include <fmt/format.h>

#include "app/plugin_acl.hpp"
#include "desktop/media.hpp"

namespace talvora_offline_lib::desktop {
namespace {

bool external_address(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

}  // namespace

bool is_app_page(std::string_view uri) {
  return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) && uri[kAppOrigin.size()] == '/';
}

Status check_page_call(std::string_view page_uri, std::string_view command, std::string_view window) {
  if (!app::is_plugin_command(command)) return {};
  if (!is_app_page(page_uri)) return err(fmt::format("Command {} not allowed by ACL", command));
  return app::check_plugin_acl(command, window);
}

NavigationAction decide_navigation(std::string_view uri, bool new_window, bool user_gesture) {
  const bool ours = is_app_page(uri) || uri == kAppOrigin || uri == "about:blank";
  // A new window skips this line, so one of our own pages is refused there, while an external
  // address with a user gesture still opens outside.
  if (!new_window && ours) return NavigationAction::allow;
  if (external_address(uri) && user_gesture) return NavigationAction::open_externally;
  return NavigationAction::refuse;
}

}  // namespace talvora_offline_lib::desktop
