// What a change to personal data invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { piiKeys } from "./keys";

export const afterPiiProfileChange = (client: QueryClient) => client.invalidateQueries({ queryKey: piiKeys.piiProfile() });
export const afterPiiStateChange = (client: QueryClient, jobId: string) =>
  client.invalidateQueries({ queryKey: piiKeys.state(jobId) });
