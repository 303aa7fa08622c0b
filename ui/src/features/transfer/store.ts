// Which bundle dialog is open, and for what. The export entry lives in drop-down menus that unmount
// when they close, so the dialogs are kept here and drawn by the one TransferHost of the main window.
import { useSyncExternalStore } from "react";

export interface TransferDialogState {
  // The jobs of an export; null when its dialog is closed.
  exportJobs: string[] | null;
  // The bundle being imported; null when its dialog is closed.
  importPath: string | null;
}

let state: TransferDialogState = { exportJobs: null, importPath: null };
const listeners = new Set<() => void>();

function set(next: Partial<TransferDialogState>) {
  state = { ...state, ...next };
  listeners.forEach((l) => l());
}

export const transferDialogs = {
  get: () => state,
  openExport: (jobIds: string[]) => set({ exportJobs: [...jobIds] }),
  closeExport: () => set({ exportJobs: null }),
  openImport: (path: string) => set({ importPath: path }),
  closeImport: () => set({ importPath: null }),
  subscribe(l: () => void) {
    listeners.add(l);
    return () => void listeners.delete(l);
  },
};

export const useTransferDialogs = () => useSyncExternalStore(transferDialogs.subscribe, transferDialogs.get, transferDialogs.get);
