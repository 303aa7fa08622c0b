// Exporting jobs into a folder the user picks, and copying one job's text.
import type { QueryClient } from "@tanstack/react-query";

import { openDialog, revealItemInDir } from "../../ipc/framework";
import { errorText } from "../../ipc/invoke";
import { afterJobsChange } from "../jobs/mutations";
import { exportJob, exportJobText } from "./api";
import { loadExportOptions, type ExportFormat, type ExportOptions } from "./options";
import { reportExportError, reportExportWritten } from "./store";

// One folder for all the jobs (cancelling the picker does nothing), then `export_job` for each in
// turn. A failure goes to the error banner (a later one replaces an earlier one); the paths written
// are told and the last one is revealed. Answers the paths written.
export async function exportJobsToFolder(
  client: QueryClient,
  jobIds: readonly string[],
  format: ExportFormat,
  options: ExportOptions = loadExportOptions(),
): Promise<string[]> {
  reportExportError(null);
  let folder: string | string[] | null;
  try {
    folder = await openDialog({ directory: true, multiple: false });
  } catch (e) {
    reportExportError(errorText(e));
    return [];
  }
  if (folder === null) return [];
  const dest = Array.isArray(folder) ? folder[0] : folder;
  if (dest === undefined) return [];
  const written: string[] = [];
  for (const jobId of jobIds) {
    try {
      const done = await exportJob({ job_id: jobId, format, dest_dir: dest }, { ...options });
      written.push(done.path);
    } catch (e) {
      reportExportError(errorText(e));
    }
  }
  reportExportWritten(written);
  const last = written.at(-1);
  if (last !== undefined) {
    // The file is written; a browser that cannot be shown is not the user's problem.
    revealItemInDir(last).catch((e) => console.warn("[export] reveal failed:", e));
  }
  await afterJobsChange(client, jobIds.length === 1 ? jobIds[0] : undefined);
  return written;
}

export type CopyState = "idle" | "copied" | "failed";

// The job's text with the saved options, onto the clipboard.
export async function copyJobText(jobId: string, write: (text: string) => Promise<void> = clipboardWrite): Promise<CopyState> {
  try {
    const text = await exportJobText({ job_id: jobId }, { ...loadExportOptions() });
    await write(text);
    return "copied";
  } catch (e) {
    console.warn("[export] copy failed:", e);
    return "failed";
  }
}

function clipboardWrite(text: string): Promise<void> {
  if (!navigator.clipboard) return Promise.reject(new Error("no clipboard"));
  return navigator.clipboard.writeText(text);
}
