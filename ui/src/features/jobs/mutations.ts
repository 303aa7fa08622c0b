// What a change to jobs invalidates, for the views that call the commands that change them.
import type { QueryClient } from "@tanstack/react-query";

import { jobKeys } from "./keys";

export async function afterJobsChange(client: QueryClient, jobId?: string) {
  await client.invalidateQueries({ queryKey: jobKeys.jobs() });
  if (jobId !== undefined) await client.invalidateQueries({ queryKey: jobKeys.jobPrefix(jobId) });
}
