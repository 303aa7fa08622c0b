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
// While an import runs, a bundle opened meanwhile waits until its dialog closes: the running one is
// neither replaced nor started over.
let importRunning = false;
let waitingImport: string | null = null;

function set(next: Partial<TransferDialogState>) {
  state = { ...state, ...next };
  listeners.forEach((l) => l());
}

export const transferDialogs = {
  get: () => state,
  openExport: (jobIds: string[]) => set({ exportJobs: [...jobIds] }),
  closeExport: () => set({ exportJobs: null }),
  openImport: (path: string) => {
    if (importRunning) waitingImport = path;
    else set({ importPath: path });
  },
  closeImport: () => {
    const next = waitingImport;
    waitingImport = null;
    set({ importPath: next });
  },
  // The import dialog's run starts or ends.
  setImportRunning: (running: boolean) => {
    importRunning = running;
  },
  subscribe(l: () => void) {
    listeners.add(l);
    return () => void listeners.delete(l);
  },
};

export const useTransferDialogs = () => useSyncExternalStore(transferDialogs.subscribe, transferDialogs.get, transferDialogs.get);
