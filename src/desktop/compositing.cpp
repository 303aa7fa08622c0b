/*
 * Decides whether pages are composited: an environment override wins, and without one the answer
 * rests on whether a usable render node was found.
 */
#include "desktop/compositing.hpp"

#include <unistd.h>

#include <system_error>

namespace talvora_offline_lib::desktop {

CompositingChoice choose_compositing(std::optional<std::string_view> disable_env, bool render_node) {
  if (disable_env) {
    if (*disable_env == "0") return {true, "WEBKIT_DISABLE_COMPOSITING_MODE=0 asks for it"};
    return {false, "WEBKIT_DISABLE_COMPOSITING_MODE is set"};
  }
  if (render_node) return {true, "a GPU render node is available"};
  return {false, "no GPU render node: compositing would render in software"};
}

// A missing or unreadable folder sets ec, which ends the loop and gives false without throwing. A
// node this process may not open is passed over, so a later one can still count.
bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    if (::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace talvora_offline_lib::desktop
