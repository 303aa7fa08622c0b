// What the transcript view derives from the job detail: the offered speakers, new speaker keys,
// where a time falls, and the age of a summary.
import type { Segment, Speaker, Word } from "../jobs/detail";

// The stored order of a job's speakers (by key, as the library lists them): a speaker added in this
// session sits where the next visit will find it.
function byKey(a: Speaker, b: Speaker): number {
  return a.speaker_key < b.speaker_key ? -1 : a.speaker_key > b.speaker_key ? 1 : 0;
}

// The speakers that occur in at least one paragraph, in the stored order.
export function offeredSpeakers(speakers: readonly Speaker[], segments: readonly Segment[]): Speaker[] {
  const used = new Set(segments.map((s) => s.speaker_key));
  return speakers.filter((s) => used.has(s.speaker_key)).sort(byKey);
}

// Each speaker's place in the stored order: its colour and its S-number (place + 1) come from it,
// so neither moves between visits nor when another speaker loses or gains paragraphs.
export function speakerNumbers(speakers: readonly Speaker[]): ReadonlyMap<string, number> {
  return new Map([...speakers].sort(byKey).map((s, i) => [s.speaker_key, i]));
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

export interface Highlight {
  id: number;
  segment_id: number;
  start_char: number;
  end_char: number;
  color: string;
  note: string | null;
}

export const HIGHLIGHT_COLORS: [string, string][] = [
  ["Yellow", "#fef08a"],
  ["Green", "#bbf7d0"],
  ["Blue", "#bae6fd"],
  ["Pink", "#fecdd3"],
  ["Violet", "#ddd6fe"],
  ["Orange", "#fed7aa"],
];

export const colorName = (color: string) => HIGHLIGHT_COLORS.find(([, c]) => c === color)?.[0] ?? color;

// Highlights by colour in the palette's order, then any other colour in the order first seen.
export function highlightGroups<T extends { color: string }>(list: readonly T[]): [string, T[]][] {
  const order = HIGHLIGHT_COLORS.map(([, c]) => c);
  for (const h of list) if (!order.includes(h.color)) order.push(h.color);
  return order.map((c): [string, T[]] => [c, list.filter((h) => h.color === c)]).filter(([, items]) => items.length > 0);
}

// The highlighted text as the panel lists it: white space collapsed, at most 40 characters, else
// 39 (38 when the cut would split a surrogate pair) with "…".
export function highlightSnippet(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  if (flat === "") return "empty";
  if (flat.length <= 40) return flat;
  let cut = 39;
  const code = flat.charCodeAt(cut - 1);
  if (code >= 0xd800 && code <= 0xdbff) cut -= 1;
  return `${flat.slice(0, cut).trimEnd()}…`;
}

// The paragraph's text in pieces: where words and highlights start and end, each piece with the
// word it belongs to and the highlight colour over it (the later highlight wins where two overlap).
export interface Piece {
  start: number;
  text: string;
  word: Word | null;
  color: string | null;
}

export function textPieces(text: string, words: readonly Word[], highlights: readonly Highlight[]): Piece[] {
  const runs: { start: number; end: number; word: Word | null }[] = [];
  let at = 0;
  for (const r of textRuns(text, words)) {
    runs.push({ start: at, end: at + r.text.length, word: r.word });
    at += r.text.length;
  }
  const cuts = new Set<number>([0, text.length]);
  for (const r of runs) cuts.add(r.start);
  for (const h of highlights) {
    cuts.add(Math.max(0, Math.min(text.length, h.start_char)));
    cuts.add(Math.max(0, Math.min(text.length, h.end_char)));
  }
  const points = [...cuts].sort((a, b) => a - b);
  const out: Piece[] = [];
  for (let i = 0; i + 1 < points.length; i++) {
    const [s, e] = [points[i], points[i + 1]];
    if (e <= s) continue;
    const run = runs.find((r) => r.start <= s && s < r.end);
    const over = highlights.filter((h) => h.start_char <= s && e <= h.end_char);
    out.push({ start: s, text: text.slice(s, e), word: run?.word ?? null, color: over.length > 0 ? over[over.length - 1].color : null });
  }
  return out;
}

// The start time of a highlight: the start of the word holding its first character, else the
// paragraph's start.
export function highlightStart(h: Highlight, text: string, words: readonly Word[], paragraphStart: number): number {
  let at = 0;
  for (const r of textRuns(text, words)) {
    const end = at + r.text.length;
    if (r.word && at <= h.start_char && h.start_char < end) return r.word.start;
    at = end;
  }
  return paragraphStart;
}

export interface SelectedPart {
  segmentId: number;
  start: number;
  end: number;
}

// The parts of stored paragraphs a selection covers: from its start (or 0) to its end (or the
// paragraph's end), empty parts skipped. `from` and `to` are positions in paragraph order.
export function selectedParts(
  paragraphs: readonly { id: number; length: number }[],
  from: { index: number; offset: number },
  to: { index: number; offset: number },
): SelectedPart[] {
  const [a, b] = from.index < to.index || (from.index === to.index && from.offset <= to.offset) ? [from, to] : [to, from];
  const out: SelectedPart[] = [];
  for (let i = a.index; i <= b.index; i++) {
    const p = paragraphs[i];
    if (!p || p.id < 0) continue;
    const start = i === a.index ? a.offset : 0;
    const end = i === b.index ? b.offset : p.length;
    if (end > start) out.push({ segmentId: p.id, start, end });
  }
  return out;
}

// The leaves of an editable paragraph: cut where words, highlights and personal-data marks start and
// end, each with the start time of the word it belongs to, the colour over it (the later highlight
// wins), whether it is the current word and the mark over it (marks never overlap; -1 for none).
// The pieces cover the text without gaps.
export interface EditorPiece {
  start: number;
  end: number;
  wordStart: number | null;
  color: string | null;
  current: boolean;
  mark: number;
}

export function editorPieces(
  text: string,
  words: readonly { charStart: number; charEnd: number; start: number }[],
  highlights: readonly { start_char: number; end_char: number; color: string }[],
  currentWord = -1,
  marks: readonly { start: number; end: number }[] = [],
): EditorPiece[] {
  const clamp = (x: number) => Math.max(0, Math.min(text.length, x));
  const cuts = new Set<number>([0, text.length]);
  for (const w of words) {
    cuts.add(clamp(w.charStart));
    cuts.add(clamp(w.charEnd));
  }
  for (const h of highlights) {
    cuts.add(clamp(h.start_char));
    cuts.add(clamp(h.end_char));
  }
  for (const m of marks) {
    cuts.add(clamp(m.start));
    cuts.add(clamp(m.end));
  }
  const points = [...cuts].sort((a, b) => a - b);
  const out: EditorPiece[] = [];
  for (let i = 0; i + 1 < points.length; i++) {
    const [s, e] = [points[i], points[i + 1]];
    if (e <= s) continue;
    const w = words.findIndex((x) => x.charStart <= s && e <= x.charEnd);
    const over = highlights.filter((h) => h.start_char <= s && e <= h.end_char);
    out.push({
      start: s,
      end: e,
      wordStart: w >= 0 ? words[w].start : null,
      color: over.length > 0 ? over[over.length - 1].color : null,
      current: w >= 0 && w === currentWord,
      mark: marks.findIndex((m) => m.start <= s && e <= m.end),
    });
  }
  return out;
}

// The pieces cut again where the given ranges start and end, each with the indices of the ranges
// that cover it, so overlays (spots to check, find hits) never make pieces overlap.
export function overlayPieces<P extends { start: number; end: number }>(
  pieces: readonly P[],
  ranges: readonly { start: number; end: number }[],
): (P & { over: number[] })[] {
  if (ranges.length === 0) return pieces.map((p) => ({ ...p, over: [] }));
  const out: (P & { over: number[] })[] = [];
  for (const p of pieces) {
    const cuts = new Set([p.start, p.end]);
    for (const r of ranges) {
      if (r.start > p.start && r.start < p.end) cuts.add(r.start);
      if (r.end > p.start && r.end < p.end) cuts.add(r.end);
    }
    const points = [...cuts].sort((a, b) => a - b);
    for (let i = 0; i + 1 < points.length; i++) {
      const [start, end] = [points[i], points[i + 1]];
      const over: number[] = [];
      ranges.forEach((r, k) => {
        if (r.start <= start && end <= r.end && r.end > r.start) over.push(k);
      });
      out.push({ ...p, start, end, over });
    }
  }
  return out;
}

// The paragraph playing at `seconds` by binary search: the one whose [start, end) holds it, else the
// last one starting before it; -1 before the first.
export function paragraphAtTime(paragraphs: readonly { start: number; end: number }[], seconds: number): number {
  let lo = 0;
  let hi = paragraphs.length - 1;
  let best = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (paragraphs[mid].start <= seconds) {
      best = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return best;
}

// The word that holds `seconds`, else -1.
export function wordIndexAt(words: readonly { start: number; end: number }[], seconds: number): number {
  return words.findIndex((w) => w.start <= seconds && seconds < w.end);
}

// A paragraph's time label: "H:MM:SS" in recordings of an hour or more, else "M:SS".
export function paragraphTime(seconds: number, hourLong: boolean): string {
  const whole = Math.max(0, Math.floor(seconds));
  const ss = String(whole % 60).padStart(2, "0");
  if (!hourLong) return `${Math.floor(whole / 60)}:${ss}`;
  return `${Math.floor(whole / 3600)}:${String(Math.floor(whole / 60) % 60).padStart(2, "0")}:${ss}`;
}

// The word at a character offset: the one containing it, else the last one starting before it,
// else the first; -1 without words.
export function wordForOffset(words: readonly { charStart: number; charEnd: number }[], offset: number): number {
  if (words.length === 0) return -1;
  const inside = words.findIndex((w) => w.charStart <= offset && offset < w.charEnd);
  if (inside >= 0) return inside;
  let best = -1;
  words.forEach((w, i) => {
    if (w.charStart <= offset) best = i;
  });
  return best >= 0 ? best : 0;
}
