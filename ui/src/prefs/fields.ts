// How each stored preference is read back: every reader validates and falls back to the default,
// so a value edited by hand, left by an older version or cut short never reaches a view.
export type PerformanceMode = "auto" | "maxspeed" | "maxresponsiveness";
export type DictationMode = "tap" | "push_to_talk";
export type PasteMode = "auto_paste" | "clipboard_only";
export type DictationTrigger = "fn_key" | "shortcut";
export type StepStatus = "done" | "skipped";

export interface HotwordDictionary {
  id: string;
  name: string;
  words: string[];
}

export interface OnboardingState {
  completedAt: number | null;
  skipped: boolean;
  stepProgress: Record<string, StepStatus>;
}

export const SILENCE_DEFAULT_MS = 1500;
export const SILENCE_MIN_MS = 500;
export const SILENCE_MAX_MS = 3000;

export function readPerformanceMode(text: string | null): PerformanceMode {
  return text === "maxspeed" || text === "maxresponsiveness" ? text : "auto";
}

export function readDictationMode(text: string | null): DictationMode {
  return text === "push_to_talk" ? "push_to_talk" : "tap";
}

export function clampSilence(ms: number): number {
  return Math.min(SILENCE_MAX_MS, Math.max(SILENCE_MIN_MS, ms));
}

export function readSilenceMs(text: string | null): number {
  if (text === null || text.trim() === "") return SILENCE_DEFAULT_MS;
  const n = Number(text);
  return Number.isFinite(n) ? clampSilence(n) : SILENCE_DEFAULT_MS;
}

// What a setter stores: a whole number of milliseconds inside the range.
export function writeSilenceMs(ms: number): number {
  return Number.isFinite(ms) ? clampSilence(Math.round(ms)) : SILENCE_DEFAULT_MS;
}

export function readFlag(text: string | null): boolean {
  return text === "true";
}

export function readPasteMode(text: string | null): PasteMode {
  return text === "auto_paste" ? "auto_paste" : "clipboard_only";
}

// The Fn key can only be watched on a Mac; elsewhere dictation always starts from the shortcut.
export function readTrigger(text: string | null, isMac: boolean): DictationTrigger {
  return isMac && text === "fn_key" ? "fn_key" : "shortcut";
}

function parseJson(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isString = (v: unknown): v is string => typeof v === "string";

export function readHotwordDictionaries(text: string | null): HotwordDictionary[] {
  const value = parseJson(text);
  if (!Array.isArray(value)) return [];
  const out: HotwordDictionary[] = [];
  for (const entry of value) {
    if (entry === null || typeof entry !== "object") continue;
    const { id, name, words } = entry as Record<string, unknown>;
    if (!isString(id) || !isString(name) || !Array.isArray(words) || !words.every(isString)) continue;
    out.push({ id, name, words: [...words] });
  }
  return out;
}

// A stored state missing any of its three fields, or unreadable, counts as absent (null).
export function readOnboardingState(text: string | null): OnboardingState | null {
  const value = parseJson(text);
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const { completedAt, skipped, stepProgress } = value as Record<string, unknown>;
  const completedOk = completedAt === null || (typeof completedAt === "number" && Number.isFinite(completedAt));
  const progressOk = stepProgress !== null && typeof stepProgress === "object" && !Array.isArray(stepProgress);
  if (!completedOk || typeof skipped !== "boolean" || !progressOk) return null;
  const steps: Record<string, StepStatus> = {};
  for (const [step, status] of Object.entries(stepProgress as Record<string, unknown>)) {
    if (status === "done" || status === "skipped") steps[step] = status;
  }
  return { completedAt: completedAt as number | null, skipped, stepProgress: steps };
}

// Trims and de-duplicates a word list, keeping the first occurrence's place.
export function cleanWords(words: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of words) {
    const w = raw.trim();
    if (w === "" || seen.has(w)) continue;
    seen.add(w);
    out.push(w);
  }
  return out;
}
