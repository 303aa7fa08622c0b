// Library organisation, windows, meeting detection and app-level settings.
import { call, fill } from "../../ipc/invoke";

export interface Folder {
  id: string;
  name: string;
  parent_id: string | null;
  created_at: number;
  updated_at: number;
}

export const activateMainWindow = () => call<null>("activate_main_window");
export const browserExtensionHostInstalled = (browser: string) =>
  call<boolean>("browser_extension_host_installed", { browser });
export const bulkDeleteJobs = (request: { job_ids: string[] }) => call<{ deleted: number; errors: string[] }>("bulk_delete_jobs", { request });
export const bulkRenameJobs = (request: { job_ids: string[]; prefix?: string | null; suffix?: string | null }) =>
  call<{ renamed: number; errors: string[] }>("bulk_rename_jobs", { request: fill(request, { prefix: null, suffix: null }) });
export const createFolder = (request: { name: string; parent_id: string | null }) =>
  call<Folder>("create_folder", { request });
export const deleteFolder = (folderId: string) => call<null>("delete_folder", { folderId });
// `label` is the meeting application's name, null when none is known.
export const dismissMeetingPopup = (label: string | null = null) => call<null>("dismiss_meeting_popup", { label });
export const getActiveMeetingPid = () => call<number | null>("get_active_meeting_pid");
export const getAutoUpdateEnabled = () => call<boolean>("get_auto_update_enabled");
export const getMeetingDetection = () => call<boolean>("get_meeting_detection");
export const getMeetingRecordingFullHd = () => call<boolean>("get_meeting_recording_full_hd");
export const getMeetingSnoozedApps = () => call<string[]>("get_meeting_snoozed_apps");
// Answers the path of the manifest it wrote.
export const installBrowserExtensionHost = (browser: string, extensionId: string) =>
  call<string>("install_browser_extension_host", { browser, extensionId });
export const listFolders = () => call<Folder[]>("list_folders");
export const moveJobsToFolder = (request: { job_ids: string[]; folder_id: string | null }) =>
  call<{ moved: number; errors: [jobId: string, error: string][] }>("move_jobs_to_folder", { request });
export const renameFolder = (request: { folder_id: string; name: string }) => call<null>("rename_folder", { request });
export const setAutoUpdateEnabled = (request: { enabled: boolean }) =>
  call<null>("set_auto_update_enabled", { request });
export const setMeetingDetection = (request: { enabled: boolean }) => call<null>("set_meeting_detection", { request });
export const setMeetingRecordingFullHd = (request: { enabled: boolean }) =>
  call<null>("set_meeting_recording_full_hd", { request });
// Answers the snoozed applications as now stored.
export const setMeetingSnoozedApp = (request: { label: string; snoozed: boolean }) =>
  call<string[]>("set_meeting_snoozed_app", { request });
export const uninstallBrowserExtensionHost = (browser: string) =>
  call<null>("uninstall_browser_extension_host", { browser });
