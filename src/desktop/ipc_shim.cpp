/*
 * Reads the bridge script from the embedded files anew on each call.
 */
#include "desktop/ipc_shim.hpp"

#include "desktop/assets.hpp"

namespace talvora_offline_lib::desktop {

std::optional<std::string> ipc_shim_script() { return EmbeddedAssets().read(kBridgeScriptKey); }

}  // namespace talvora_offline_lib::desktop
