#pragma once
#include <string_view>

namespace talvora_offline_lib::desktop {

// The name of the script-message channel the shim posts to.
inline constexpr std::string_view kIpcChannel = "talvora";
// The attribute that marks elements by which a window can be dragged (a double click toggles
// maximised).
inline constexpr std::string_view kDragRegionAttribute = "data-talvora-drag-region";

// The script injected into every page of ours at document start.
std::string_view ipc_shim_script();

}  // namespace talvora_offline_lib::desktop
