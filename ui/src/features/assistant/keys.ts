// Cache keys of the AI assistant.
export const assistantKeys = {
  assistantEdits: (jobId: string) => ["assistant-edits", jobId] as const,
  assistantAccess: () => ["assistant-access"] as const,
  assistantExtensionPath: () => ["assistant-extension-path"] as const,
  assistantServerPath: () => ["assistant-server-path"] as const,
  assistantActivity: () => ["assistant-activity"] as const,
};
