// The application as a whole: links and files handed over by the system, diagnostics.
import { call } from "../../ipc/invoke";

export interface JobLink {
  job_id: string;
  seconds: number | null;
}

export const exportDiagnostics = (dest: string) => call<number>("export_diagnostics", { dest });
// Both return what the back end queued since the last call and clear the queue.
export const takePendingJobLinks = () => call<JobLink[]>("take_pending_job_links");
export const takePendingOpenFiles = () => call<string[]>("take_pending_open_files");
