// Language-model providers and settings.
import { call } from "../../ipc/invoke";
import type { LlmConfig } from "./settingsLogic";

// The long language-model calls the window can stop, and what each is known by: a job's summary,
// translation or enhanced notes by the job id, a chat answer by its stream id.
export type LlmCallKind = "summary" | "translation" | "enhanced_notes" | "chat" | "provider_test";
export const cancelLlmCall = (kind: LlmCallKind, id: string) => call<null>("cancel_llm_call", { request: { kind, id } });

export const clearLlmApiKey = (request: { provider: string }) => call<null>("clear_llm_api_key", { request });
// `remoteConsentOnce`: the provider the user allowed for this one request.
export const generateEnhancedNotes = (jobId: string, remoteConsentOnce: string | null = null) =>
  call<{ enhanced_notes_md: string; generated_at_ms: number; elapsed_ms: number; suggested_title: string | null }>("generate_enhanced_notes", {
    jobId,
    remoteConsentOnce,
  });
export const getActiveLlmProviderId = () => call<string | null>("get_active_llm_provider_id");
export const getLlmSettings = () => call<LlmConfig>("get_llm_settings");
export const hasLlmApiKey = (request: { provider: string }) => call<boolean>("has_llm_api_key", { request });
export const setLlmApiKey = (request: { provider: string; key: string }) => call<null>("set_llm_api_key", { request });
export const setLlmSettings = (request: { config: Record<string, unknown> }) => call<{ provider_id: string }>("set_llm_settings", { request });
export const testLlmProvider = () => call<{ provider_id: string; model: string; latency_ms: number }>("test_llm_provider");
