// AI-assistant access, its proposed edits, its activity log and the paths of its server and
// browser extension.
import { call } from "../../ipc/invoke";
import type { AssistantEdit } from "./edits";
import type { AccessRecord, ActivityEntry } from "./settingsLogic";

export type AssistantAccess = AccessRecord;

export interface StoredAssistantEdit extends AssistantEdit {
  job_id: string;
  reason: string | null;
  audio_check: string | null;
  batch_id: string;
  created_at: number;
  resolved_at: number | null;
}
export type EditAction = "accept" | "reject" | string;

export const getAssistantAccess = () => call<AssistantAccess>("get_assistant_access");

export const listAssistantEdits = (jobId: string) => call<StoredAssistantEdit[]>("list_assistant_edits", { jobId });
export const resolveAllAssistantEdits = (jobId: string, action: EditAction) =>
  call<{ done: number; stale: number }>("resolve_all_assistant_edits", { jobId, action });
export const resolveAssistantEdit = (id: number, action: EditAction) => call<"done" | "stale">("resolve_assistant_edit", { id, action });

export const assistantServerPath = () => call<string>("assistant_server_path");
export const assistantExtensionPath = () => call<string>("assistant_extension_path");
// The newest entries first: `limit` of them, 500 at most.
export const listAssistantActivity = (limit: number) => call<ActivityEntry[]>("list_assistant_activity", { limit });
// Answers the record as stored.
export const setAssistantAccess = (access: AssistantAccess) => call<AssistantAccess>("set_assistant_access", { access });
