// What the transcript view derives from the job detail: the offered speakers, new speaker keys,
// where a time falls, and the age of a summary.
import type { Segment, Speaker, Word } from "../jobs/detail";

// The speakers that occur in at least one paragraph, in the order of the job's speaker list.
export function offeredSpeakers(speakers: readonly Speaker[], segments: readonly Segment[]): Speaker[] {
  const used = new Set(segments.map((s) => s.speaker_key));
  return speakers.filter((s) => used.has(s.speaker_key));
}

// The first free "SPEAKER_nn" key (two digits at least, up to 999), else one made from the time.
export function nextSpeakerKey(taken: Iterable<string>, now: () => number = Date.now): string {
  const used = new Set(taken);
  for (let i = 0; i <= 999; i++) {
    const key = `SPEAKER_${String(i).padStart(2, "0")}`;
    if (!used.has(key)) return key;
  }
  return `SPEAKER_${now()}`;
}

// The segment that holds `seconds`: the one whose span contains it, else the last one starting
// before it, else the first.
export function segmentAt(segments: readonly Segment[], seconds: number): number {
  if (segments.length === 0) return -1;
  let best = 0;
  for (let i = 0; i < segments.length; i++) {
    const s = segments[i];
    if (s.start_seconds <= seconds && seconds < s.end_seconds) return i;
    if (s.start_seconds <= seconds) best = i;
  }
  return best;
}

export function wordAt(words: readonly Word[], seconds: number): number {
  for (let i = 0; i < words.length; i++) if (words[i].start <= seconds && seconds < words[i].end) return i;
  let best = -1;
  for (let i = 0; i < words.length; i++) if (words[i].start <= seconds) best = i;
  return best;
}

export function summaryAge(generatedMs: number, nowMs: number): string {
  const s = Math.max(0, (nowMs - generatedMs) / 1000);
  if (s < 60) return `${Math.round(s)}s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)}d ago`;
}

// The paragraph's text as runs: words with their timings where the stored words spell the text in
// order, plain text between and around them.
export type Run = { text: string; word: Word | null };

export function textRuns(text: string, words: readonly Word[]): Run[] {
  const runs: Run[] = [];
  let at = 0;
  for (const w of words) {
    const token = w.word.trim();
    if (token === "") continue;
    const found = text.indexOf(token, at);
    if (found < 0) continue;
    if (found > at) runs.push({ text: text.slice(at, found), word: null });
    runs.push({ text: token, word: w });
    at = found + token.length;
  }
  if (at < text.length) runs.push({ text: text.slice(at), word: null });
  return runs;
}
