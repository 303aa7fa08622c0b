// Cache keys of capture: free space, permissions and the recording formats.
export const captureKeys = {
  freeSpace: () => ["free-space"] as const,
  onboardingFreeSpace: () => ["onboarding", "free-space"] as const,
  permission: (kind: "microphone" | "screen-recording" | "accessibility") => ["permissions", kind] as const,
  automationPermission: (bundleId: string) => ["permissions", "automation", bundleId] as const,
  meetingRecordingFormat: () => ["meeting-recording-format"] as const,
  videoFormatSupport: () => ["video-format-support"] as const,
};
