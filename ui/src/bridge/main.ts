// The entry of bridge.js, the script the desktop host injects at document start.
import { installBridge, type BridgeWindow } from "./bridge";

// The host defines the media server's address in a block around this script (null when the server
// did not start).
declare const __TALVORA_MEDIA_BASE__: string | null | undefined;

installBridge(window as BridgeWindow, {
  mediaBase:
    typeof __TALVORA_MEDIA_BASE__ === "string" || __TALVORA_MEDIA_BASE__ === null ? __TALVORA_MEDIA_BASE__ : undefined,
});
