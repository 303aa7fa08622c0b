// Cache keys of transcript analysis.
export const analysisKeys = {
  analyzeSettings: () => ["analyze-settings"] as const,
};
