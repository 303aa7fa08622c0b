// The main window's preference store: one in-memory state shared by every view, each field
// mirrored to local storage under its `talvora.` key. Every setter writes the state and the
// storage key together, so a reload reads back exactly what the views last saw.
import {
  cleanWords,
  readDictationMode,
  readFlag,
  readHotwordDictionaries,
  readOnboardingState,
  readPasteMode,
  readPerformanceMode,
  readSilenceMs,
  readTrigger,
  writeSilenceMs,
  type DictationMode,
  type DictationTrigger,
  type HotwordDictionary,
  type OnboardingState,
  type PasteMode,
  type PerformanceMode,
  type StepStatus,
} from "./fields";
import { KEYS, type KeyValueStorage } from "./storage";

export const RECENT_EVENTS_KEPT = 12;

export interface RecentEvent {
  id: number;
  message: string;
  timestamp: number;
}

export interface Prefs {
  performanceMode: PerformanceMode;
  dictationMode: DictationMode;
  dictationSilenceMs: number;
  dictationPreWarm: boolean;
  dictationPasteMode: PasteMode;
  dictationTrigger: DictationTrigger;
  showEditedMarker: boolean;
  searchInTranscriptContent: boolean;
  hotwordDictionaries: HotwordDictionary[];
  privacyOnboardingSeen: boolean;
  onboardingState: OnboardingState | null;
  recentEvents: RecentEvent[];
  lastEventMessage: string | null;
}

export interface PrefStoreOptions {
  storage: KeyValueStorage;
  isMac: boolean;
  now?: () => number;
  newId?: () => string;
}

export type PrefStore = ReturnType<typeof createPrefStore>;

export function randomDictionaryId(now: () => number = Date.now): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  let tail = "";
  for (let i = 0; i < 6; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `dict_${now().toString(36)}_${tail}`;
}

export function createPrefStore(options: PrefStoreOptions) {
  const { storage, isMac } = options;
  const now = options.now ?? Date.now;
  const newId = options.newId ?? (() => randomDictionaryId(now));
  const listeners = new Set<() => void>();
  let nextEventId = 1;

  let state: Prefs = {
    performanceMode: readPerformanceMode(storage.getItem(KEYS.performanceMode)),
    dictationMode: readDictationMode(storage.getItem(KEYS.dictationMode)),
    dictationSilenceMs: readSilenceMs(storage.getItem(KEYS.dictationSilenceMs)),
    dictationPreWarm: readFlag(storage.getItem(KEYS.dictationPreWarm)),
    dictationPasteMode: readPasteMode(storage.getItem(KEYS.dictationPasteMode)),
    dictationTrigger: readTrigger(storage.getItem(KEYS.dictationTrigger), isMac),
    showEditedMarker: readFlag(storage.getItem(KEYS.showEditedMarker)),
    searchInTranscriptContent: readFlag(storage.getItem(KEYS.searchInTranscriptContent)),
    hotwordDictionaries: readHotwordDictionaries(storage.getItem(KEYS.hotwordDictionaries)),
    privacyOnboardingSeen: readFlag(storage.getItem(KEYS.privacyOnboardingSeen)),
    onboardingState: readOnboardingState(storage.getItem(KEYS.onboardingState)),
    recentEvents: [],
    lastEventMessage: null,
  };

  // Someone who finished the privacy tour before the tour kept per-step state: count the tour as
  // completed, and keep the paste behaviour that tour used to switch on.
  if (state.onboardingState === null && state.privacyOnboardingSeen) {
    const completed: OnboardingState = { completedAt: now(), skipped: false, stepProgress: { philosophy: "done" } };
    storage.setItem(KEYS.onboardingState, JSON.stringify(completed));
    state = { ...state, onboardingState: completed };
    if (storage.getItem(KEYS.dictationPasteMode) === null) {
      storage.setItem(KEYS.dictationPasteMode, "auto_paste");
      state = { ...state, dictationPasteMode: "auto_paste" };
    }
  }

  function set(patch: Partial<Prefs>) {
    state = { ...state, ...patch };
    for (const l of listeners) l();
  }

  function saveDictionaries(list: HotwordDictionary[]) {
    storage.setItem(KEYS.hotwordDictionaries, JSON.stringify(list));
    set({ hotwordDictionaries: list });
  }

  function saveOnboarding(next: OnboardingState) {
    storage.setItem(KEYS.onboardingState, JSON.stringify(next));
    set({ onboardingState: next });
  }

  const freshOnboarding = (): OnboardingState => ({ completedAt: null, skipped: false, stepProgress: {} });

  return {
    getState: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },

    setPerformanceMode(mode: PerformanceMode) {
      const value = readPerformanceMode(mode);
      storage.setItem(KEYS.performanceMode, value);
      set({ performanceMode: value });
    },
    setDictationMode(mode: DictationMode) {
      const value = readDictationMode(mode);
      storage.setItem(KEYS.dictationMode, value);
      set({ dictationMode: value });
    },
    setDictationSilenceMs(ms: number) {
      const value = writeSilenceMs(ms);
      storage.setItem(KEYS.dictationSilenceMs, String(value));
      set({ dictationSilenceMs: value });
    },
    setDictationPreWarm(on: boolean) {
      storage.setItem(KEYS.dictationPreWarm, String(on));
      set({ dictationPreWarm: on });
    },
    setDictationPasteMode(mode: PasteMode) {
      const value = readPasteMode(mode);
      storage.setItem(KEYS.dictationPasteMode, value);
      set({ dictationPasteMode: value });
    },
    setDictationTrigger(trigger: DictationTrigger) {
      storage.setItem(KEYS.dictationTrigger, trigger);
      set({ dictationTrigger: readTrigger(trigger, isMac) });
    },
    setShowEditedMarker(on: boolean) {
      storage.setItem(KEYS.showEditedMarker, String(on));
      set({ showEditedMarker: on });
    },
    setSearchInTranscriptContent(on: boolean) {
      storage.setItem(KEYS.searchInTranscriptContent, String(on));
      set({ searchInTranscriptContent: on });
    },

    addHotwordDictionary(name: string, words: readonly string[]): HotwordDictionary {
      const dict = { id: newId(), name: name.trim() || "Untitled", words: cleanWords(words) };
      saveDictionaries([...state.hotwordDictionaries, dict]);
      return dict;
    },
    renameHotwordDictionary(id: string, name: string) {
      const trimmed = name.trim();
      if (trimmed === "") return;
      saveDictionaries(state.hotwordDictionaries.map((d) => (d.id === id ? { ...d, name: trimmed } : d)));
    },
    setHotwordDictionaryWords(id: string, words: readonly string[]) {
      const clean = cleanWords(words);
      saveDictionaries(state.hotwordDictionaries.map((d) => (d.id === id ? { ...d, words: clean } : d)));
    },
    removeHotwordDictionary(id: string) {
      saveDictionaries(state.hotwordDictionaries.filter((d) => d.id !== id));
    },

    markOnboardingStep(step: string, status: StepStatus) {
      const current = state.onboardingState ?? freshOnboarding();
      saveOnboarding({ ...current, stepProgress: { ...current.stepProgress, [step]: status } });
    },
    completeOnboarding(skipped: boolean) {
      const current = state.onboardingState ?? freshOnboarding();
      storage.setItem(KEYS.privacyOnboardingSeen, "true");
      set({ privacyOnboardingSeen: true });
      saveOnboarding({ ...current, completedAt: now(), skipped });
    },
    resetOnboarding() {
      const current = state.onboardingState ?? freshOnboarding();
      saveOnboarding({ ...current, completedAt: null, skipped: false });
    },

    // Not stored: the activity lines live as long as the window.
    pushEvent(message: string) {
      const line = { id: nextEventId++, message, timestamp: now() };
      set({ recentEvents: [...state.recentEvents, line].slice(-RECENT_EVENTS_KEPT), lastEventMessage: message });
    },
  };
}
