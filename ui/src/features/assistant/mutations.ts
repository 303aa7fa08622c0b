// What a change to the assistant's edits invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { assistantKeys } from "./keys";

export const afterAssistantEditsChange = (client: QueryClient, jobId: string) =>
  client.invalidateQueries({ queryKey: assistantKeys.assistantEdits(jobId) });
