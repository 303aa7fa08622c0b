#pragma once
// Whether the windows' pages are composited. WebKit draws composited layers with GL; on a machine
// without a GPU it can reach (no DRM render node, as under Xvfb or in many virtual machines) that GL
// is Mesa's software rasterizer, which costs far more of a core per redrawn frame than painting the
// page without layers does.
#include <filesystem>
#include <optional>
#include <string_view>

namespace talvora_offline_lib::desktop {

struct CompositingChoice {
  bool composite = true;
  std::string_view reason;  // for the log line
};

// `disable_env` is WEBKIT_DISABLE_COMPOSITING_MODE's value when it is set: "0" asks for compositing
// whatever the machine, any other value turns it off (WebKit reads the variable the same way).
// Otherwise the pages composite only with a render node to hand.
CompositingChoice choose_compositing(std::optional<std::string_view> disable_env, bool render_node);

// Whether `dri_dir` holds a DRM render node (renderD*) this process may open for reading and writing.
bool has_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace talvora_offline_lib::desktop
