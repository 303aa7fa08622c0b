// Project transfer bundles.
import { call, fill } from "../../ipc/invoke";

export interface ImportBundleRequest {
  path: string;
  job_ids?: string[] | null;
  conflict_policy: string;
  target_folder_id?: string | null;
  keep_folder_structure: boolean;
  include_media: boolean;
}

export const cancelBundleTransfer = () => call("cancel_bundle_transfer");
export const exportOstrelBundle = (request: {
  job_ids: string[];
  destination: string;
  include_media: boolean;
  separate_files: boolean;
}) => call("export_ostrel_bundle", { request });
export const importOstrelBundle = (request: ImportBundleRequest) =>
  call("import_ostrel_bundle", { request: fill(request, { job_ids: null, target_folder_id: null }) });
export const inspectOstrelBundle = (request: { path: string }) => call("inspect_ostrel_bundle", { request });
export const previewOstrelExport = (request: { job_ids: string[]; include_media: boolean }) =>
  call("preview_ostrel_export", { request });
export const relinkJobMedia = (request: { job_id: string; path: string; copy_into_library: boolean }) =>
  call("relink_job_media", { request });
