// Cache keys of personal-data settings.
export const piiKeys = {
  piiProfile: () => ["pii-profile"] as const,
};
