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

export interface ExportedBundleFile {
  path: string;
  bytes: number;
  project_count: number;
}

export interface BundleProjectEntry {
  job_id: string;
  name: string;
  source_kind: string;
  duration_seconds: number | null;
  segment_count: number;
  speaker_count: number;
  folder_path: string[];
  has_media: boolean;
  media_bytes: number;
  // A project of this id is already in the library, named `existing_name`.
  conflicts: boolean;
  existing_name: string | null;
}

export interface BundleContents {
  path: string;
  file_name: string;
  format_version: number;
  app_version: string;
  exported_at_epoch_ms: number;
  bytes: number;
  projects: BundleProjectEntry[];
}

export interface BundleImportResult {
  source_job_id: string;
  // Null when the project was not imported.
  job_id: string | null;
  name: string;
  status: string;
  media_restored: boolean;
  error: string | null;
}

export const cancelBundleTransfer = () => call<null>("cancel_bundle_transfer");
export const exportOstrelBundle = (request: {
  job_ids: string[];
  destination: string;
  include_media: boolean;
  separate_files: boolean;
  // The single bundle's path came from a save dialog that asked before replacing.
  replace_existing?: boolean;
}) => call<{ bundles: ExportedBundleFile[]; warnings: string[] }>("export_ostrel_bundle", { request });
export const importOstrelBundle = (request: ImportBundleRequest) =>
  call<{ results: BundleImportResult[] }>("import_ostrel_bundle", { request: fill(request, { job_ids: null, target_folder_id: null }) });
export const inspectOstrelBundle = (request: { path: string }) => call<BundleContents>("inspect_ostrel_bundle", { request });
export const previewOstrelExport = (request: { job_ids: string[]; include_media: boolean }) =>
  call<{ project_count: number; media_count: number; media_bytes: number; missing_media: string[]; suggested_file_name: string }>(
    "preview_ostrel_export",
    { request },
  );
export const relinkJobMedia = (request: { job_id: string; path: string; copy_into_library: boolean }) =>
  call<{ path: string; copied: boolean; bytes: number }>("relink_job_media", { request });
