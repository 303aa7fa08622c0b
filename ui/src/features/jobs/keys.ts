// Cache keys of jobs. `jobKeys.jobPrefix(id)` covers every refresh-key generation of that job.
export const jobKeys = {
  jobs: () => ["jobs"] as const,
  job: (jobId: string, refreshKey: number) => ["job", jobId, refreshKey] as const,
  jobPrefix: (jobId: string) => ["job", jobId] as const,
  // Sorted, so the same files picked in another order share one entry.
  mediaDurations: (paths: readonly string[]) => ["media-durations", [...paths].sort()] as const,
  detectHardware: () => ["detect-hardware"] as const,
  onboardingDetectHardware: () => ["onboarding", "detect-hardware"] as const,
};
