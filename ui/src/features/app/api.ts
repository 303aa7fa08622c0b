// The application as a whole: links and files handed over by the system, diagnostics.
import { call } from "../../ipc/invoke";

export interface JobLink {
  job_id: string;
  seconds: number | null;
}

// `replaceExisting`: the path came from a save dialog that asked before replacing a file there;
// without it a name in use gets a free " (n)". The answer names the file written.
export const exportDiagnostics = (dest: string, replaceExisting = false) =>
  call<{ path: string; size: number }>("export_diagnostics", { dest, replace_existing: replaceExisting });
// Each returns what the back end queued since the last call and clears the queue.
export const takePendingJobLinks = () => call<JobLink[]>("take_pending_job_links");
export const takePendingOpenFiles = () => call<string[]>("take_pending_open_files");
export const takePendingNotices = () => call<string[]>("take_pending_notices");
