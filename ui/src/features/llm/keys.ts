// Cache keys of the language-model settings.
export const llmKeys = {
  activeLlmProvider: () => ["active-llm-provider"] as const,
  llmSettings: () => ["llm-settings"] as const,
  llmHasKey: (provider: string) => ["llm-has-key", provider] as const,
};
