#pragma once
// The bridge script the host injects into every page of ours at document start. Its source is the
// front end's (ui/src/bridge); the build writes it to the front end's output as bridge.js, which is
// embedded in the executable with the other files. What the script defines and the wire between it
// and the host are described there.
#include <optional>
#include <string>
#include <string_view>

namespace talvora_offline_lib::desktop {

// The name of the script-message channel the script posts to.
inline constexpr std::string_view kIpcChannel = "talvora";
// The attribute that marks elements by which a window can be dragged (a double click toggles
// maximised).
inline constexpr std::string_view kDragRegionAttribute = "data-talvora-drag-region";
// The key of the script in the embedded files.
inline constexpr std::string_view kBridgeScriptKey = "/bridge.js";

// The script from the files compiled into the executable (never from a folder named by
// TALVORA_UI_DIR: the script is the host's, whatever pages are served); none when the front end was
// not built into this executable.
std::optional<std::string> ipc_shim_script();

}  // namespace talvora_offline_lib::desktop
