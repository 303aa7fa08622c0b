// Queries of the AI assistant: its edits of a job, its access, its paths and its activity log.
import { queryOptions } from "@tanstack/react-query";

import {
  assistantExtensionPath,
  assistantServerPath,
  getAssistantAccess,
  listAssistantActivity,
  listAssistantEdits,
} from "./api";
import { assistantKeys } from "./keys";

export const ASSISTANT_ACTIVITY_POLL_MS = 5000;
export const ASSISTANT_ACTIVITY_LIMIT = 100;

export const assistantEditsQuery = (jobId: string) =>
  queryOptions({ queryKey: assistantKeys.assistantEdits(jobId), queryFn: () => listAssistantEdits(jobId) });
export const assistantAccessQuery = () =>
  queryOptions({ queryKey: assistantKeys.assistantAccess(), queryFn: getAssistantAccess });
export const assistantExtensionPathQuery = () =>
  queryOptions({ queryKey: assistantKeys.assistantExtensionPath(), queryFn: assistantExtensionPath, retry: false });
export const assistantServerPathQuery = () =>
  queryOptions({ queryKey: assistantKeys.assistantServerPath(), queryFn: assistantServerPath });
export const assistantActivityQuery = () =>
  queryOptions({
    queryKey: assistantKeys.assistantActivity(),
    queryFn: () => listAssistantActivity(ASSISTANT_ACTIVITY_LIMIT),
    refetchInterval: ASSISTANT_ACTIVITY_POLL_MS,
  });
