// What a change to the AI provider settings and keys invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { llmKeys } from "./keys";

export const afterLlmSettingsChange = (client: QueryClient) => client.invalidateQueries({ queryKey: llmKeys.llmSettings() });
// The stored-key answer of one provider, or of every provider without one.
export const afterLlmKeyChange = (client: QueryClient, provider?: string) =>
  client.invalidateQueries({ queryKey: provider === undefined ? ["llm-has-key"] : llmKeys.llmHasKey(provider) });
