// Redaction and redacted export.
import { call, fill } from "../../ipc/invoke";

export type MarkerStyle = "black_box" | string;

export interface BulkExportRedactedRequest {
  job_ids: string[];
  output_folder: string;
  suffix?: string;
  marker_style?: MarkerStyle;
  include_suggested?: boolean;
  skip_clean?: boolean;
}

export interface RedactWarning {
  redaction_id: number;
  kind: string;
  detail: string;
}

// One job of a bulk export; `output_path` only when a copy was written, `error` only when it failed.
export interface RedactedJobOutcome {
  job_id: string;
  job_name: string;
  status: string;
  output_path?: string;
  applied_count: number;
  warnings: RedactWarning[];
  error?: string;
}

export interface RedactExportDefaults {
  marker_style: string;
  suffix: string;
  // Only when the request named a job.
  base_name?: string;
}

export const bulkExportRedactedJobs = (request: BulkExportRedactedRequest) =>
  call<{ results: RedactedJobOutcome[] }>("bulk_export_redacted_jobs", {
    request: fill(request, {
      suffix: "_redacted",
      marker_style: "black_box",
      include_suggested: false,
      skip_clean: true,
    }),
  });
export const exportRedactedJob = (request: {
  job_id: string;
  output_path: string;
  marker_style?: MarkerStyle;
  include_suggested?: boolean;
  // The path came from a save dialog that asked before replacing a file there; without it a name
  // in use gets a free " (n)". The answer's `output_path` is the file written.
  replace_existing?: boolean;
}) =>
  call<{ output_path: string; applied_count: number; warnings: RedactWarning[] }>("export_redacted_job", {
    request: fill(request, { marker_style: "black_box", include_suggested: false, replace_existing: false }),
  });
// With a request, the answer also holds `base_name`: the suggested file name (without extension)
// of that job's copy as `exportRedactedJob` with the same fields would write it.
export const getRedactExportDefaults = (request?: { job_id: string; marker_style?: MarkerStyle; include_suggested?: boolean }) =>
  call<RedactExportDefaults>("get_redact_export_defaults", {
    request: request === undefined ? undefined : fill(request, { marker_style: "black_box", include_suggested: false }),
  });
export const setRedactExportDefaults = (request: { marker_style: MarkerStyle; suffix: string }) =>
  call<null>("set_redact_export_defaults", { request });
