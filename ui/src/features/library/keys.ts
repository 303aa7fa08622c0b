// Cache keys of the library: folders, and the application-wide settings kept with it.
export const libraryKeys = {
  folders: () => ["folders"] as const,
  browserExtensionHost: (browser: string) => ["browser-extension-host", browser] as const,
  autoUpdateEnabled: () => ["auto-update-enabled"] as const,
  meetingDetectionEnabled: () => ["meeting-detection-enabled"] as const,
  meetingSnoozedApps: () => ["meeting-snoozed-apps"] as const,
  meetingRecordingFullHd: () => ["meeting-recording-full-hd"] as const,
};
