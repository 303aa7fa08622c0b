// AI-assistant access, its proposed edits, its activity log and the paths of its server and
// browser extension.
import { call } from "../../ipc/invoke";

export type AssistantAccess = Record<string, unknown>;
export type EditAction = "accept" | "reject" | string;

export const getAssistantAccess = () => call<AssistantAccess>("get_assistant_access");

export const listAssistantEdits = (jobId: string) => call("list_assistant_edits", { jobId });
export const resolveAllAssistantEdits = (jobId: string, action: EditAction) =>
  call<{ done: number; stale: number }>("resolve_all_assistant_edits", { jobId, action });
export const resolveAssistantEdit = (id: number, action: EditAction) => call("resolve_assistant_edit", { id, action });

export const assistantServerPath = () => call<string>("assistant_server_path");
export const assistantExtensionPath = () => call<string>("assistant_extension_path");
export const listAssistantActivity = (limit: number) => call("list_assistant_activity", { limit });
export const setAssistantAccess = (access: AssistantAccess) => call("set_assistant_access", { access });
