// Queries of transcript analysis.
import { queryOptions } from "@tanstack/react-query";

import { getAnalyzeSettings } from "./api";
import { analysisKeys } from "./keys";

export const analyzeSettingsQuery = () =>
  queryOptions({ queryKey: analysisKeys.analyzeSettings(), queryFn: getAnalyzeSettings });
