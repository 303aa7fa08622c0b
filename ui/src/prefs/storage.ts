// Local storage that never throws: a page without storage (or with storage turned off) reads
// defaults and keeps its preferences in memory only.
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function safeStorage(get: () => Storage | null | undefined): KeyValueStorage {
  return {
    getItem(key) {
      try {
        return get()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    setItem(key, value) {
      try {
        get()?.setItem(key, value);
      } catch (error) {
        console.warn(`[Talvora] could not store ${key}:`, error);
      }
    },
  };
}

export const PREFIX = "talvora.";

export const KEYS = {
  performanceMode: `${PREFIX}performanceMode`,
  dictationMode: `${PREFIX}dictationMode`,
  dictationSilenceMs: `${PREFIX}dictationSilenceMs`,
  dictationPreWarm: `${PREFIX}dictationPreWarm`,
  dictationPasteMode: `${PREFIX}dictationPasteMode`,
  dictationTrigger: `${PREFIX}dictationTrigger`,
  showEditedMarker: `${PREFIX}showEditedMarker`,
  searchInTranscriptContent: `${PREFIX}searchInTranscriptContent`,
  hotwordDictionaries: `${PREFIX}hotwordDictionaries`,
  privacyOnboardingSeen: `${PREFIX}privacyOnboardingSeen`,
  onboardingState: `${PREFIX}onboardingState`,
} as const;
