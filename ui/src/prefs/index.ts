import { useSyncExternalStore } from "react";

import { createPrefStore, type PrefStore, type Prefs } from "./store";
import { safeStorage } from "./storage";

export function isMacPlatform(nav: Navigator = navigator): boolean {
  const platform = (nav as Navigator & { userAgentData?: { platform?: string } }).userAgentData?.platform ?? nav.platform;
  return /mac/i.test(platform ?? "");
}

let store: PrefStore | null = null;

// Created on first use, so the small windows, which never read preferences, never touch storage.
export function prefStore(): PrefStore {
  store ??= createPrefStore({ storage: safeStorage(() => window.localStorage), isMac: isMacPlatform() });
  return store;
}

export function usePrefs<T>(select: (prefs: Prefs) => T): T {
  const s = prefStore();
  return useSyncExternalStore(s.subscribe, () => select(s.getState()));
}

export type { Prefs, PrefStore } from "./store";
export * from "./fields";
