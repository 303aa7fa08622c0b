// The rules of the analysis suggestions panel: which suggestions still apply to the transcript as it
// is now, when the analysis runs by itself, and the small texts the panel shows.
import { isRemoteProvider } from "../llm/consent";

export interface Correction {
  original: string;
  correction: string;
  confidence: number;
  example_segment_id: number;
  segment_edit_version: number;
  example_excerpt: string;
}

export interface SpeakerLabel {
  speaker_key: string;
  proposed_name: string;
  confidence: number;
  evidence_segment_id: number;
  segment_edit_version: number;
  evidence_excerpt: string;
}

export interface SpeakerSnap {
  speaker_key: string;
  display_name: string;
}

export type AnalysisStatus = "idle" | "running" | "stale" | "completed";

export interface PendingAnalysis {
  status: AnalysisStatus;
  last_run_at: number | null;
  last_snapshot_hash_hex: string | null;
  corrections: Correction[];
  speaker_labels: SpeakerLabel[];
  speakers_snapshot: SpeakerSnap[];
}

export interface AnalysisSettings {
  auto_short_jobs: boolean;
  auto_long_jobs: boolean;
  vocab_extraction: boolean;
  speaker_auto_labeling: boolean;
  auto_add_corrections_to_vocab: boolean;
  remote_consent?: Record<string, boolean>;
  min_vocab_confidence?: number;
  min_speaker_confidence?: number;
}

export interface SegmentState {
  id: number;
  edit_version?: number;
}

export interface Visible {
  corrections: Correction[];
  labels: SpeakerLabel[];
  hidden: number;
}

export function visibleSuggestions(
  pending: PendingAnalysis | null,
  segments: readonly SegmentState[],
  speakers: readonly SpeakerSnap[],
  settings: Pick<AnalysisSettings, "min_vocab_confidence" | "min_speaker_confidence"> | null | undefined,
): Visible {
  if (!pending) return { corrections: [], labels: [], hidden: 0 };
  const versions = new Map(segments.map((s) => [s.id, s.edit_version ?? 0]));
  const names = new Map(speakers.map((s) => [s.speaker_key, s.display_name]));
  const seen = new Map(pending.speakers_snapshot.map((s) => [s.speaker_key, s.display_name]));
  const minVocab = settings?.min_vocab_confidence ?? 0.5;
  const minSpeaker = settings?.min_speaker_confidence ?? 0.6;
  const corrections = pending.corrections.filter(
    (c) => c.confidence >= minVocab && versions.get(c.example_segment_id) === c.segment_edit_version,
  );
  const labels = pending.speaker_labels.filter((l) => {
    const now = names.get(l.speaker_key);
    const then = seen.get(l.speaker_key);
    return (
      l.confidence >= minSpeaker &&
      versions.get(l.evidence_segment_id) === l.segment_edit_version &&
      now !== undefined &&
      then !== undefined &&
      now === then
    );
  });
  const hidden = pending.corrections.length - corrections.length + pending.speaker_labels.length - labels.length;
  return { corrections, labels, hidden };
}

// SHA-256 over every paragraph text followed by a line feed, in lower-case hexadecimal.
export async function transcriptHash(texts: readonly string[]): Promise<string> {
  const bytes = new TextEncoder().encode(texts.map((t) => `${t}\n`).join(""));
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

export type AutoDecision = { kind: "wait" } | { kind: "reuse" } | { kind: "skip"; why: string } | { kind: "run"; vocab: boolean; speakers: boolean };

export interface AutoInputs {
  running: boolean;
  storedHash: string | null;
  currentHash: string;
  providerId: string | null;
  settings: AnalysisSettings;
  durationSeconds: number | null;
  totalChars: number;
}

const SHORT_LIMIT = 30 * 60;
const LONG_LIMIT = 120 * 60;
const UNKNOWN_DURATION_CHAR_LIMIT = 50_000;

export function autoRunDecision(i: AutoInputs): AutoDecision {
  if (i.running) return { kind: "wait" };
  if (i.storedHash !== null && i.storedHash === i.currentHash) return { kind: "reuse" };
  if (i.storedHash !== null) return { kind: "skip", why: "already analysed" };
  if (i.providerId === null || i.providerId === "disabled") return { kind: "skip", why: "no provider" };
  if (isRemoteProvider(i.providerId) && i.settings.remote_consent?.[i.providerId] !== true) return { kind: "skip", why: "no consent" };
  const s = i.settings;
  if (!s.vocab_extraction && !s.speaker_auto_labeling) return { kind: "skip", why: "nothing to suggest" };
  const short = { kind: "run", vocab: s.vocab_extraction, speakers: s.speaker_auto_labeling } as const;
  if (i.durationSeconds !== null && i.durationSeconds > 0) {
    if (i.durationSeconds < SHORT_LIMIT) return s.auto_short_jobs ? short : { kind: "skip", why: "short jobs off" };
    if (i.durationSeconds < LONG_LIMIT) return s.auto_long_jobs ? { kind: "run", vocab: true, speakers: false } : { kind: "skip", why: "long jobs off" };
    return { kind: "skip", why: "too long" };
  }
  if (i.totalChars > UNKNOWN_DURATION_CHAR_LIMIT) return { kind: "skip", why: "too long" };
  return s.auto_short_jobs ? short : { kind: "skip", why: "short jobs off" };
}

// A run in progress is cancelled once the paragraph count moves by more than this.
export const HEAVY_EDIT_PARAGRAPHS = 5;

export function elapsedText(ms: number): string {
  if (ms < 1000) return "0s";
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, "0")}s`;
}

export function confidenceLevel(c: number): "high" | "medium" | "low" {
  return c >= 0.8 ? "high" : c >= 0.6 ? "medium" : "low";
}

const sameIgnoringCase = (a: string, b: string) => a.toLocaleLowerCase() === b.toLocaleLowerCase();

// The correction input starts with the suggestion unless it is blank or only changes letter case.
export function prefill(original: string, correction: string): string {
  return correction.trim() === "" || sameIgnoringCase(correction.trim(), original.trim()) ? "" : correction;
}

export function canApply(input: string, original: string): boolean {
  const t = input.trim();
  return t !== "" && !sameIgnoringCase(t, original.trim());
}

export function hiddenNotice(n: number): string {
  return n === 1 ? "1 suggestion hidden after your edits. Re-run to refresh." : `${n} suggestions hidden after your edits. Re-run to refresh.`;
}

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Where to put the cursor for a suggestion: the first whole-word, case-insensitive occurrence of
// `needle`, else its first case-insensitive occurrence, else the start.
export function jumpOffset(text: string, needle: string): number {
  const n = needle.trim();
  if (n === "") return 0;
  const word = new RegExp(`(?<![\\p{L}\\p{N}_])${escapeRegExp(n)}(?![\\p{L}\\p{N}_])`, "iu").exec(text);
  if (word) return word.index;
  const at = text.toLocaleLowerCase().indexOf(n.toLocaleLowerCase());
  return at >= 0 ? at : 0;
}

// The start time of the word at a character offset, found by laying the words over the text in
// order; the segment's start when the words do not line up.
export function timeAtOffset(text: string, words: readonly { word: string; start: number }[], offset: number, fallback: number): number {
  let cursor = 0;
  let best: number | null = null;
  for (const w of words) {
    const token = w.word.trim();
    if (token === "") continue;
    const at = text.indexOf(token, cursor);
    if (at < 0) continue;
    if (at > offset) break;
    best = w.start;
    cursor = at + token.length;
  }
  return best ?? fallback;
}
