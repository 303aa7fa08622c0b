/*
 * Decides whether a framework call named by a page may run, using a table fixed at compile time
 * and a short list of window labels. `check_plugin_acl` lets names without the prefix through,
 * strips the prefix from the others and then needs both a known window and a table entry. The
 * lookup is a binary search, so it depends on the byte order that the static assertion enforces
 * during the build. Nothing here changes at run time, so the checks need no lock.
 */
#include "app/plugin_acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "app/windows.hpp"

namespace talvora_offline_lib::app {
namespace {

// The framework calls the page may make, as "<group>|<command>", sorted for binary search. The
// updater is not part of this build (there is no update channel on Linux), so its calls are absent
// and refused like any other unknown name.
constexpr std::array kAllowed = std::to_array<std::string_view>({
    "app|bundle_type",
    "app|framework_version",
    "app|identifier",
    "app|name",
    "app|register_listener",
    "app|remove_listener",
    "app|supports_multiple_windows",
    "app|version",
    "dialog|message",
    "dialog|open",
    "dialog|save",
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    "fs|read_file",
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    "opener|open_path",
    "opener|open_url",
    "opener|reveal_item_in_dir",
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    "process|exit",
    "process|restart",
    "resources|close",
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_icon_with_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    "window|activity_name",
    "window|available_monitors",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|hide",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|scene_identifier",
    "window|show",
    "window|start_dragging",
    "window|theme",
    "window|title",
});

// Compares each entry with the one before it; strict less-than rejects a repeat as well as a wrong
// order. Order is by byte and a prefix sorts first, so "event|emit" comes before "event|emit_to".
consteval bool sorted_and_unique() {
  for (std::size_t i = 1; i < kAllowed.size(); ++i)
    if (!(kAllowed[i - 1] < kAllowed[i])) return false;
  return true;
}
// An entry out of order could make the binary search miss names that are listed, so the build
// stops instead.
static_assert(sorted_and_unique(), "the allowed list must stay sorted without repeats");

// Every grant covers exactly the application's three windows.
constexpr std::array<std::string_view, 3> kWindows = {kMainWindowLabel, "meeting-popup", "dictation-widget"};

}  // namespace

bool is_plugin_command(std::string_view name) { return name.starts_with(kPluginCommandPrefix); }

Status check_plugin_acl(std::string_view command, std::string_view window) {
  // This comes before the window test, so an application command passes even from a window label
  // that is not listed.
  if (!is_plugin_command(command)) return {};
  // "plugin:fs|read_file" becomes "fs|read_file", the form the table uses; "plugin:" alone leaves
  // an empty string, which matches no entry.
  const std::string_view rest = command.substr(kPluginCommandPrefix.size());
  const bool known_window = std::ranges::find(kWindows, window) != kWindows.end();
  if (known_window && std::ranges::binary_search(kAllowed, rest)) return {};
  // One message covers both an unknown window and an unlisted command, and it quotes the name with
  // its prefix.
  return err(fmt::format("Command {} not allowed by ACL", command));
}

std::size_t allowed_plugin_command_count() { return kAllowed.size(); }

}  // namespace talvora_offline_lib::app
