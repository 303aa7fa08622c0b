// The entry of bridge.js, the script the desktop host injects at document start.
import { installBridge, type BridgeWindow } from "./bridge";

installBridge(window as BridgeWindow);
