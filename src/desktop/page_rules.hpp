#pragma once
// The host's rules for what a page may do: which pages may make host calls and where a navigation
// goes. Kept apart from the web view so each rule can be checked on its own.
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::desktop {

// True for a page served by our own scheme (kAppOrigin followed by a path).
bool is_app_page(std::string_view uri);

// Whether a call from the page at `page_uri` in window `window` may run. Host calls ("plugin:...")
// are for our own pages only and then for those on the access list; a foreign page's host call fails
// with "Command {command} not allowed by ACL". The application's commands pass from any page.
Status check_page_call(std::string_view page_uri, std::string_view command, std::string_view window);

enum class NavigationAction {
  allow,            // the view goes there
  open_externally,  // the system's default handler opens the address; the view stays
  refuse,           // nothing happens
};

// Where a navigation goes: our pages (and about:blank) load in the view; a web, mail or phone
// address opens with the system's handler, but only when the user asked for it (a click or a key),
// never on the page's own initiative; anything else, and every new window, goes nowhere.
NavigationAction decide_navigation(std::string_view uri, bool new_window, bool user_gesture);

}  // namespace talvora_offline_lib::desktop
