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

export const bulkExportRedactedJobs = (request: BulkExportRedactedRequest) =>
  call("bulk_export_redacted_jobs", {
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
}) =>
  call("export_redacted_job", {
    request: fill(request, { marker_style: "black_box", include_suggested: false }),
  });
// With a request, the answer also holds `base_name`: the suggested file name (without extension)
// of that job's copy as `exportRedactedJob` with the same fields would write it.
export const getRedactExportDefaults = (request?: { job_id: string; marker_style?: MarkerStyle; include_suggested?: boolean }) =>
  call("get_redact_export_defaults", {
    request: request === undefined ? undefined : fill(request, { marker_style: "black_box", include_suggested: false }),
  });
export const setRedactExportDefaults = (request: { marker_style: MarkerStyle; suffix: string }) =>
  call("set_redact_export_defaults", { request });
