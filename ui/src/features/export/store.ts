// Which export dialog is open, and for what. Export menus live inside drop-down menus that unmount
// when they close, so the dialogs they open are kept here and drawn by the one ExportHost of the
// main window.
import { useSyncExternalStore } from "react";

import type { ExportFormat } from "./options";

// What an export is for: the jobs, the formats they offer, and what the transcript view knows of
// the one job it shows.
export interface ExportTarget {
  jobIds: string[];
  formats: ExportFormat[];
  // The project's timecode offset when its timecode is on.
  projectOffset?: number | null;
  // Whether the job has coded personal data (the privacy choices are offered only then); when not
  // known, the job whose personal-data state the options dialog asks for.
  codedPii?: boolean;
  piiJobId?: string;
}

export type ExportDialogState = { kind: "options"; target: ExportTarget } | { kind: "qualitative"; target: ExportTarget } | null;

let state: ExportDialogState = null;
const listeners = new Set<() => void>();

export const exportDialogs = {
  get: () => state,
  set(next: ExportDialogState) {
    state = next;
    listeners.forEach((l) => l());
  },
  subscribe(l: () => void) {
    listeners.add(l);
    return () => void listeners.delete(l);
  },
};

export const useExportDialog = () => useSyncExternalStore(exportDialogs.subscribe, exportDialogs.get, exportDialogs.get);

// Where the failures of an export go; the host points it at the main layout's error banner. An
// action clears it (null) first.
type ErrorSink = (text: string | null) => void;
let errorSink: ErrorSink = (text) => {
  if (text !== null) console.error("[export]", text);
};
export function setExportErrorSink(sink: ErrorSink | null) {
  errorSink =
    sink ??
    ((text) => {
      if (text !== null) console.error("[export]", text);
    });
}
export const reportExportError = (text: string | null) => errorSink(text);

// Where the news of a finished export goes (the main window's notice toast): the files written,
// by the paths the back end answered, which hold the " (n)" a taken name was given.
type NoticeSink = (text: string) => void;
const logNotice: NoticeSink = (text) => console.info("[export]", text);
let noticeSink: NoticeSink = logNotice;
export function setExportNoticeSink(sink: NoticeSink | null) {
  noticeSink = sink ?? logNotice;
}
export function reportExportWritten(paths: readonly string[]) {
  const text = writtenText(paths);
  if (text !== null) noticeSink(text);
}

// "Saved to /a/b (2).txt"; several files: how many, then each path.
export function writtenText(paths: readonly string[]): string | null {
  if (paths.length === 0) return null;
  if (paths.length === 1) return `Saved to ${paths[0]}`;
  return `Saved ${paths.length} files: ${paths.join(", ")}`;
}
