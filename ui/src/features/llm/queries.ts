// Queries of the language-model settings.
import { queryOptions } from "@tanstack/react-query";

import { getActiveLlmProviderId, getLlmSettings, hasLlmApiKey } from "./api";
import { llmKeys } from "./keys";

export const activeLlmProviderQuery = () =>
  queryOptions({ queryKey: llmKeys.activeLlmProvider(), queryFn: getActiveLlmProviderId });
export const llmSettingsQuery = () =>
  queryOptions({ queryKey: llmKeys.llmSettings(), queryFn: getLlmSettings, staleTime: 60000 });
export const llmHasKeyQuery = (provider: string) =>
  queryOptions({ queryKey: llmKeys.llmHasKey(provider), queryFn: () => hasLlmApiKey({ provider }), staleTime: 30000 });
