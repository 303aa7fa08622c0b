// Cache keys of the application as a whole.
export const appKeys = {
  appVersion: () => ["app-version"] as const,
};
