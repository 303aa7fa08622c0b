// Calls to the host's own facilities. They travel like commands under `plugin:<group>|<command>`
// names; the host lets through only those the page is allowed to make and refuses the rest with
// "Command <name> not allowed by ACL".
import { call } from "./invoke";
import { transport } from "./transport";

export type WindowLabel = "main" | "meeting-popup" | "dictation-widget";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export const appVersion = () => call<string>("plugin:app|version");

// Null when the user cancels; one path, or a list with `multiple`.
export const openDialog = (options: OpenDialogOptions) =>
  call<string | string[] | null>("plugin:dialog|open", { options });
export const saveDialog = (options: SaveDialogOptions) => call<string | null>("plugin:dialog|save", { options });

export const openUrl = (url: string, withApp?: string) => call<null>("plugin:opener|open_url", { url, with: withApp });
export const openPath = (path: string, withApp?: string) => call<null>("plugin:opener|open_path", { path, with: withApp });
export const revealItemInDir = (paths: string | string[]) => call<null>("plugin:opener|reveal_item_in_dir", { paths });

export const exitApp = (code = 0) => call<null>("plugin:process|exit", { code });
export const restartApp = () => call<null>("plugin:process|restart");

// The dictation widget shows and hides its own window.
export const showWindow = (label: WindowLabel) => call<null>("plugin:window|show", { label });
export const hideWindow = (label: WindowLabel) => call<null>("plugin:window|hide", { label });

// The address for playing a local media file, or null where this page cannot play local files.
export const mediaUrl = (path: string) => transport().mediaUrl(path);
