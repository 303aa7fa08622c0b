// The personal-data state of a job as the back end answers it, and where the registry's written
// forms occur in a paragraph. The back end sweeps the stored texts with the same rules; the front
// end repeats them so that marks follow the user's edits at once. Offsets are UTF-16 code units
// (string indexes); lengths compared between forms are counted in code points, as the back end does.

export type PiiCategory = "PERSON" | "ORG" | "LOCATION" | "EMAIL" | "PHONE" | "ID" | "ACCOUNT" | "DATE" | "ROLE" | "AGE" | "OTHER";
export type PiiStatus = "coded" | "suggested" | "excluded";
export type PiiDecision = "include" | "exclude";
export type PiiConfidence = "exact" | "suffix" | "lowercased" | "unsafe_form";

export interface PiiVariant {
  text: string;
  norm: string;
  sweep_safe: boolean;
  source?: string;
}

export interface PiiEntity {
  id: string;
  code: string;
  label: string | null;
  category: PiiCategory;
  canonical: string;
  variants: PiiVariant[];
  status: PiiStatus;
  is_participant: boolean;
  source?: string;
  created_at?: number;
  first_position?: number | null;
}

export interface PiiOverride {
  segment_id: number;
  entity_id: string;
  surface_norm: string;
  ordinal: number;
  decision: PiiDecision;
}

export interface PiiRun {
  ner_used: boolean;
  llm_used: boolean;
  llm_skipped_reason: string | null;
  elapsed_ms: number;
}

export interface PiiFinding {
  index: number;
  surface: string;
  category: PiiCategory;
  kind: string;
  severity: string;
  reason: string;
}

export interface PiiControl {
  findings: PiiFinding[];
  failed_chunks: number;
}

export interface PiiState {
  has_registry: boolean;
  running_percent: number | null;
  entities: PiiEntity[];
  overrides: PiiOverride[];
  run: PiiRun | null;
  control: PiiControl | null;
  // Also answered: the profile, code counters, the back end's own sweep of the stored texts, the
  // time of the last run and the registry's revision.
  profile?: Record<string, unknown>;
  counters?: Record<string, number>;
  occurrences?: { segment_id: number; spans: Occurrence[] }[];
  last_run_at?: number | null;
  rev?: number;
}

export interface Occurrence {
  entity_id: string;
  char_start: number;
  char_end: number;
  surface: string;
  surface_norm: string;
  ordinal: number;
  confidence: PiiConfidence;
  accepted: boolean;
}

// The eleven categories in the order they are offered.
export const CATEGORIES: readonly PiiCategory[] = ["PERSON", "ORG", "LOCATION", "EMAIL", "PHONE", "ID", "ACCOUNT", "DATE", "ROLE", "AGE", "OTHER"];

export const CATEGORY_NAMES: Readonly<Record<PiiCategory, string>> = {
  PERSON: "Person",
  ORG: "Organization",
  LOCATION: "Place",
  EMAIL: "Email",
  PHONE: "Phone",
  ID: "ID number",
  ACCOUNT: "Account",
  DATE: "Date",
  ROLE: "Role",
  AGE: "Age",
  OTHER: "Other",
};

export const CATEGORY_COLOURS: Readonly<Record<PiiCategory, string>> = {
  PERSON: "hsl(0 72% 58%)",
  ORG: "hsl(28 85% 55%)",
  LOCATION: "hsl(48 90% 48%)",
  EMAIL: "hsl(215 80% 58%)",
  PHONE: "hsl(195 75% 50%)",
  ID: "hsl(270 60% 60%)",
  ACCOUNT: "hsl(150 55% 42%)",
  DATE: "hsl(95 50% 45%)",
  ROLE: "hsl(0 0% 50%)",
  AGE: "hsl(0 0% 50%)",
  OTHER: "hsl(0 0% 50%)",
};

export const categoryName = (c: string): string => CATEGORY_NAMES[c as PiiCategory] ?? c;
export const categoryColour = (c: string): string => CATEGORY_COLOURS[c as PiiCategory] ?? CATEGORY_COLOURS.OTHER;

// The trimmed label, else the code.
export function shownName(e: Pick<PiiEntity, "label" | "code">): string {
  const label = e.label?.trim() ?? "";
  return label !== "" ? label : e.code;
}

// ---- normal form and words ----

const MARKS = /[\p{Mn}\p{Mc}\p{Me}]+/gu;
const WHITE_RUNS = /\p{White_Space}+/gu;
const ASCII = /^[\x00-\x7f]*$/;
const ASCII_WHITE_RUNS = /[\t\n\v\f\r ]+/g;
const ALPHABETIC = /^\p{Alphabetic}+$/u;
const UPPERCASE = /^\p{Uppercase}/u;
const LOWERCASE = /^\p{Lowercase}/u;
const APOSTROPHES = /['\u2019\u02BC]/;
// Invisible format characters that may sit inside a written word: soft hyphen, zero-width space,
// non-joiner and joiner, word joiner, zero-width no-break space.
const INVISIBLE = /[\u00AD\u200B-\u200D\u2060\uFEFF]/g;
const HAS_INVISIBLE = /[\u00AD\u200B-\u200D\u2060\uFEFF]/;
const WORD_CHAR = /[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]/u;

// One blank for each white-space run (already collapsed), none at either end.
function unpad(s: string): string {
  const from = s.startsWith(" ") ? 1 : 0;
  const to = s.endsWith(" ") && s.length > from ? s.length - 1 : s.length;
  return from === 0 && to === s.length ? s : s.slice(from, to);
}

// Compatibility-composed, each character lower-cased on its own (capital sigma is always small
// sigma), decomposed with every combining mark dropped, white-space runs as one blank, none at
// either end, invisible format characters dropped. "  Zoë   Ünal " -> "zoe unal". Plain ASCII takes
// a shortcut with the same result.
export function normalizeSurface(text: string): string {
  if (ASCII.test(text)) return unpad(text.toLowerCase().replace(ASCII_WHITE_RUNS, " "));
  const composed = text.replace(INVISIBLE, "").normalize("NFKC");
  let lowered = "";
  // Lower-casing a whole string differs from doing it per character only for capital sigma,
  // which becomes final sigma at the end of a word.
  if (composed.includes("\u03A3")) for (const ch of composed) lowered += ch.toLowerCase();
  else lowered = composed.toLowerCase();
  return unpad(lowered.normalize("NFD").replace(MARKS, "").replace(WHITE_RUNS, " "));
}

export interface WordToken {
  text: string;
  norm: string;
  start: number;
  end: number;
}

let segmenter: Intl.Segmenter | null = null;
const wordSegmenter = () => (segmenter ??= new Intl.Segmenter("und", { granularity: "word" }));

const isApostrophe = (ch: string) => ch === "'" || ch === "\u2019" || ch === "\u02BC";

// Offsets of the text the segmenter read (the original without its invisible characters) back
// into the original: `units[i]` is the original offset of unit i; null when nothing was taken out.
interface Source {
  text: string;
  units: number[] | null;
}
const startOf = (src: Source, at: number) => (src.units === null ? at : src.units[at]);
const endOf = (src: Source, at: number) => (src.units === null || at === 0 ? at : src.units[at - 1] + 1);

function pushToken(out: WordToken[], src: Source, start: number, end: number) {
  const from = startOf(src, start);
  const to = endOf(src, end);
  const t = src.text.slice(from, to);
  out.push({ text: t, norm: normalizeSurface(t), start: from, end: to });
}

// The word-like segments of a text, in order. A segment whose first apostrophe follows one to four
// letters and precedes at least two characters gives two words around it ("l'Anvers" -> "l",
// "Anvers"; "Jan's" stays one word). Invisible format characters never break a word.
export function tokenizeWords(text: string): WordToken[] {
  const out: WordToken[] = [];
  if (text === "") return out;
  const src: Source = { text, units: null };
  let broken = text;
  if (HAS_INVISIBLE.test(text)) {
    const units: number[] = [];
    broken = "";
    for (let i = 0; i < text.length; i++) {
      const ch = text[i];
      if (HAS_INVISIBLE.test(ch)) continue;
      broken += ch;
      units.push(i);
    }
    units.push(text.length);
    src.units = units;
  }
  for (const s of wordSegmenter().segment(broken)) {
    // A word is a segment with a letter or a digit in it, as the back end's sweep counts them. The
    // segmenter's own word-likeness is not used: the desktop window's engine gives it to no number
    // ("12345678" of a phone number), so a number would never be a mention in the view while the
    // export codes it.
    if (!WORD_CHAR.test(s.segment)) continue;
    const start = s.index;
    const end = start + s.segment.length;
    if (APOSTROPHES.test(s.segment)) {
      const chars = [...s.segment];
      const at = chars.findIndex(isApostrophe);
      if (at >= 1 && at <= 4 && ALPHABETIC.test(chars.slice(0, at).join("")) && chars.length - at - 1 >= 2) {
        const cut = start + chars.slice(0, at).join("").length;
        pushToken(out, src, start, cut);
        pushToken(out, src, cut + 1, end);
        continue;
      }
    }
    pushToken(out, src, start, end);
  }
  return out;
}

const POSSESSIVE = ["'s", "\u2019s", "\u02BCs", "'", "\u2019"];

// The normal form without a possessive ending (the first that ends it, when something remains) and
// the number of characters removed.
export function stripPossessive(norm: string): [string, number] {
  for (const ending of POSSESSIVE) {
    if (norm.length > ending.length && norm.endsWith(ending)) return [norm.slice(0, norm.length - ending.length), ending.length];
  }
  return [norm, 0];
}

const charCount = (s: string) => {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0xdc00 || c > 0xdfff) n++;
  }
  return n;
};

// The first `n` code points of a text.
const firstChars = (s: string, n: number) => [...s].slice(0, n).join("");

// UTF-16 length of the shortest start of `word` whose characters' normal forms add up to `n` characters.
function prefixUnits(word: string, n: number): number {
  let total = 0;
  let units = 0;
  for (const ch of word) {
    if (total >= n) break;
    total += charCount(normalizeSurface(ch));
    units += ch.length;
  }
  return units;
}

// ---- index and sweep ----

interface IndexEntry {
  entityId: string;
  words: string[];
  // What the written form holds before its first word ("+" of "+31 6 …"): part of a mention
  // wherever the text has it right before the first word.
  lead: string;
  sweepSafe: boolean;
  capitalized: boolean;
}

export interface PiiIndex {
  entries: IndexEntry[];
  byFirst: Map<string, number[]>;
}

// Every variant with at least one word of every entity not excluded, in the given order (which
// decides ties between entities), indexed by its first word.
export function buildPiiIndex(entities: readonly PiiEntity[]): PiiIndex {
  const index: PiiIndex = { entries: [], byFirst: new Map() };
  for (const e of entities) {
    if (e.status === "excluded") continue;
    for (const v of e.variants) {
      const tokens = tokenizeWords(v.text);
      const words = tokens.map((t) => t.norm);
      if (words.length === 0) continue;
      const first = String.fromCodePoint(v.text.codePointAt(0) ?? 0);
      const lead = v.text.slice(0, tokens[0].start);
      const entry: IndexEntry = { entityId: e.id, words, lead, sweepSafe: v.sweep_safe, capitalized: UPPERCASE.test(first) };
      const list = index.byFirst.get(words[0]);
      if (list) list.push(index.entries.length);
      else index.byFirst.set(words[0], [index.entries.length]);
      index.entries.push(entry);
    }
  }
  return index;
}

// The mentions of the registry in one paragraph's text, in text order and never overlapping. An
// `exclude` decision drops its mention (its ordinal still counts); an `include` decision makes it
// exact, and accepted when it was not.
export function findOccurrences(text: string, index: PiiIndex, overrides: readonly PiiOverride[], segmentId: number): Occurrence[] {
  const out: Occurrence[] = [];
  if (index.entries.length === 0 || text === "") return out;
  const words = tokenizeWords(text);
  const stems: string[] = [];
  const stripped: number[] = [];
  for (const w of words) {
    const [stem, k] = stripPossessive(w.norm);
    stems.push(stem);
    stripped.push(k);
  }
  const mine = overrides.filter((o) => o.segment_id === segmentId);
  const ordinals = new Map<string, number>();

  // true: exact, false: the last word matched as a suffix form, null: no match.
  const test = (e: IndexEntry, p: number): boolean | null => {
    const n = e.words.length;
    if (p + n > words.length) return null;
    for (let i = 0; i < n; i++) {
      const stem = stems[p + i];
      const want = e.words[i];
      if (stem === want) continue;
      if (i + 1 !== n) return null;
      const wantChars = charCount(want);
      if (wantChars >= 4 && stem.startsWith(want) && charCount(stem) <= wantChars + 3) return false;
      return null;
    }
    return true;
  };

  let p = 0;
  while (p < words.length) {
    const stem = stems[p];
    const candidates: number[] = [...(index.byFirst.get(stem) ?? [])];
    const h = charCount(stem);
    if (h > 4) {
      const low = Math.max(h - 3, 4);
      for (let len = h - 1; len >= low; len--) {
        const found = index.byFirst.get(firstChars(stem, len));
        if (found) candidates.push(...found);
      }
    }
    let best: { entry: number; exact: boolean } | null = null;
    for (const c of candidates) {
      const kind = test(index.entries[c], p);
      if (kind === null) continue;
      if (!best) {
        best = { entry: c, exact: kind };
        continue;
      }
      const bestN = index.entries[best.entry].words.length;
      const n = index.entries[c].words.length;
      if (n > bestN || (n === bestN && kind && !best.exact)) best = { entry: c, exact: kind };
    }
    if (!best) {
      p += 1;
      continue;
    }
    const e = index.entries[best.entry];
    const n = e.words.length;
    const last = words[p + n - 1];
    let end = last.end;
    if (best.exact) {
      const k = stripped[p + n - 1];
      if (k > 0) end = last.start + prefixUnits(last.text, charCount(last.norm) - k);
    } else {
      end = last.start + prefixUnits(last.text, charCount(e.words[n - 1]));
    }
    let start = words[p].start;
    const leadStart = start - e.lead.length;
    if (e.lead !== "" && leadStart >= (p > 0 ? words[p - 1].end : 0) && text.slice(leadStart, start) === e.lead) start = leadStart;
    const surface = text.slice(start, end);
    const surfaceNorm = normalizeSurface(surface);
    const key = `${e.entityId}\u0000${surfaceNorm}`;
    const ordinal = ordinals.get(key) ?? 0;
    ordinals.set(key, ordinal + 1);
    let confidence: PiiConfidence;
    if (!e.sweepSafe) confidence = "unsafe_form";
    else if (e.capitalized && LOWERCASE.test(String.fromCodePoint(words[p].text.codePointAt(0) ?? 0))) confidence = "lowercased";
    else confidence = best.exact ? "exact" : "suffix";
    let accepted = false;
    let excluded = false;
    const decision = mine.find((o) => o.entity_id === e.entityId && o.surface_norm === surfaceNorm && o.ordinal === ordinal);
    if (decision?.decision === "exclude") excluded = true;
    else if (decision && confidence !== "exact") {
      confidence = "exact";
      accepted = true;
    }
    if (!excluded) {
      out.push({ entity_id: e.entityId, char_start: start, char_end: end, surface, surface_norm: surfaceNorm, ordinal, confidence, accepted });
    }
    p += n;
  }
  return out;
}
