// Cache keys of personal-data settings and of a job's personal-data state.
export const piiKeys = {
  piiProfile: () => ["pii-profile"] as const,
  state: (jobId: string) => ["editor", "pii", jobId] as const,
};
