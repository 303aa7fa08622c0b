// What a change to the analysis settings invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { analysisKeys } from "./keys";

export const afterAnalyzeSettingsChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: analysisKeys.analyzeSettings() });
