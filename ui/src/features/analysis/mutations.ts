// What a change to the analysis settings, a run or an answer to a suggestion invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { editorKeys } from "../editing/keys";
import { analysisKeys } from "./keys";

export const afterAnalyzeSettingsChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: analysisKeys.analyzeSettings() });

// A run, its cancelling, or an accepted or dismissed suggestion: the job's pending analysis.
export const afterAnalysisChange = (client: QueryClient, jobId: string) =>
  client.invalidateQueries({ queryKey: editorKeys.editorAnalysisPending(jobId) });
