// The word timings of an edited paragraph: reading stored words against the text, cutting a text
// into tokens, joining two texts, realigning old timings to new text, and dividing or combining the
// word lists of split and merged paragraphs. Offsets are UTF-16 code units, times are seconds.

export interface EditorWord {
  text: string;
  start: number;
  end: number;
  charStart: number;
  charEnd: number;
  // null for words the user typed
  confidence: number | null;
}

export interface Token {
  text: string;
  start: number;
  end: number;
}

// Characters that each start a token of their own (kana and CJK ideographs).
const CJK_TOKEN = /[\u3040-\u309F\u30A0-\u30FF\u31F0-\u31FF\u3400-\u4DBF\u4E00-\u9FFF\uF900-\uFAFF]/;
// The wider set for the joining rule: the above plus CJK punctuation and full-width forms.
const CJK_JOIN = /[\u3040-\u309F\u30A0-\u30FF\u31F0-\u31FF\u3400-\u4DBF\u4E00-\u9FFF\uF900-\uFAFF\u3000-\u303F\uFF00-\uFFEF]/;
const SPACE = /\s/;

export function tokenize(text: string): Token[] {
  const out: Token[] = [];
  let start = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (SPACE.test(c)) {
      if (start >= 0) out.push({ text: text.slice(start, i), start, end: i });
      start = -1;
      continue;
    }
    if (start >= 0 && CJK_TOKEN.test(c)) {
      out.push({ text: text.slice(start, i), start, end: i });
      start = -1;
    }
    if (start < 0) start = i;
  }
  if (start >= 0) out.push({ text: text.slice(start), start, end: text.length });
  return out;
}

// Whether two texts need a blank between them when joined.
export function needsBlank(a: string, b: string): boolean {
  if (a === "" || b === "") return false;
  return !(CJK_JOIN.test(a[a.length - 1]) && CJK_JOIN.test(b[0]));
}

// The joiner put between two paragraphs' texts: a blank only when the rule asks for one and neither
// side already has white space at the seam.
export function joiner(a: string, b: string): string {
  return needsBlank(a, b) && !SPACE.test(a[a.length - 1]) && !SPACE.test(b[0]) ? " " : "";
}

interface StoredWord {
  word: string;
  start: number;
  end: number;
  confidence?: number | null;
}

const TRAILING = /[.,!?;:]+$/;

// The stored words found in order in the text; a word that cannot be found is dropped.
export function readStoredWords(wordsJson: string | undefined | null, text: string): EditorWord[] {
  let list: unknown;
  try {
    list = JSON.parse(wordsJson ?? "");
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  const lower = text.toLowerCase();
  const out: EditorWord[] = [];
  let at = 0;
  for (const raw of list as StoredWord[]) {
    if (!raw || typeof raw !== "object" || typeof raw.word !== "string") continue;
    const word = raw.word.trim();
    if (word === "") continue;
    while (at < text.length && SPACE.test(text[at])) at++;
    let found = -1;
    let length = word.length;
    const look = (w: string) => {
      if (w === "") return false;
      let i = text.indexOf(w, at);
      if (i < 0) i = lower.indexOf(w.toLowerCase(), at);
      if (i < 0) return false;
      found = i;
      length = w.length;
      return true;
    };
    if (!look(word) && !look(word.replace(TRAILING, ""))) continue;
    const charEnd = Math.min(text.length, found + length);
    out.push({
      text: text.slice(found, charEnd),
      start: Number(raw.start) || 0,
      end: Number(raw.end) || 0,
      charStart: found,
      charEnd,
      confidence: typeof raw.confidence === "number" ? raw.confidence : null,
    });
    at = charEnd;
  }
  return out;
}

// The stored form: {word, start, end, confidence} in that order.
export function wordsJson(words: readonly EditorWord[]): string {
  return JSON.stringify(words.map((w) => ({ word: w.text, start: w.start, end: w.end, confidence: w.confidence })));
}

// Word i takes the text and offsets of token i (the text's end when there are fewer tokens).
export function withOffsets(words: readonly EditorWord[], text: string): EditorWord[] {
  const tokens = tokenize(text);
  return words.map((w, i) => {
    const t = tokens[i];
    return t
      ? { ...w, text: t.text, charStart: t.start, charEnd: t.end }
      : { ...w, charStart: text.length, charEnd: text.length };
  });
}

const EDGE_MARKS = /^[\p{P}\p{S}]+|[\p{P}\p{S}]+$/gu;
const normal = (s: string) => s.toLowerCase().replace(EDGE_MARKS, "");

type Step = { kind: "match"; old: number; token: number } | { kind: "insert"; token: number } | { kind: "delete"; old: number };

// Longest common subsequence of the old words and the new tokens by normal form, as steps in order.
function alignment(old: readonly string[], tokens: readonly string[]): Step[] {
  const m = old.length;
  const n = tokens.length;
  const a = old.map(normal);
  const b = tokens.map(normal);
  const same = (i: number, j: number) => a[i] !== "" && a[i] === b[j];
  const width = n + 1;
  const lcs = new Uint32Array((m + 1) * width);
  for (let i = 1; i <= m; i++) {
    for (let j = 1; j <= n; j++) {
      lcs[i * width + j] = same(i - 1, j - 1)
        ? lcs[(i - 1) * width + j - 1] + 1
        : Math.max(lcs[(i - 1) * width + j], lcs[i * width + j - 1]);
    }
  }
  const steps: Step[] = [];
  let i = m;
  let j = n;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && same(i - 1, j - 1)) {
      steps.push({ kind: "match", old: --i, token: --j });
    } else if (j > 0 && (i === 0 || lcs[i * width + j - 1] >= lcs[(i - 1) * width + j])) {
      steps.push({ kind: "insert", token: --j });
    } else {
      steps.push({ kind: "delete", old: --i });
    }
  }
  return steps.reverse();
}

// A typed word's length where nothing around it gives one: a run of typed words at the end of a
// paragraph, or between words whose times touch.
const TYPED_WORD_SECONDS = 0.3;
// The least length of any word, so that a word always covers a moment.
const MIN_WORD_SECONDS = 0.01;

// Old timings carried over to a new text. `prevEnd` is the last word end of the paragraph before,
// `nextStart` the first word start of the paragraph after (null when there is none). A run of new
// words shares the time between the words around it; where that is none, a run at the end takes
// TYPED_WORD_SECONDS a word (up to the next paragraph), and a run between touching words takes the
// later half of the word before it, or else the earlier half of the word after it. No word comes out
// without length.
export function realign(old: readonly EditorWord[], text: string, prevEnd: number | null, nextStart: number | null): EditorWord[] {
  const tokens = tokenize(text);
  if (tokens.length === 0) return [];
  let out: EditorWord[];
  if (tokens.length === old.length) {
    out = tokens.map((t, i) => ({ ...old[i], text: t.text, charStart: t.start, charEnd: t.end }));
  } else {
    out = [];
    const steps = alignment(
      old.map((w) => w.text),
      tokens.map((t) => t.text),
    );
    const timed: (EditorWord | null)[] = new Array(tokens.length).fill(null);
    for (const s of steps) if (s.kind === "match") timed[s.token] = old[s.old];
    // Words after a run that gave it their earlier half start later.
    const startsAt = new Map<number, number>();
    for (let k = 0; k < tokens.length; ) {
      const matched = timed[k];
      if (matched) {
        out.push({ ...matched, start: startsAt.get(k) ?? matched.start, text: tokens[k].text, charStart: tokens[k].start, charEnd: tokens[k].end });
        k++;
        continue;
      }
      let runEnd = k;
      while (runEnd < tokens.length && !timed[runEnd]) runEnd++;
      const count = runEnd - k;
      let before = out.length > 0 ? out[out.length - 1].end : (prevEnd ?? old[0]?.start ?? 0);
      let next = runEnd < tokens.length ? timed[runEnd]!.start : (nextStart ?? old[old.length - 1]?.end ?? before);
      if (next <= before && runEnd === tokens.length) {
        next = Math.min(before + TYPED_WORD_SECONDS * count, nextStart !== null ? nextStart - 0.001 : Infinity);
      }
      if (next <= before) {
        const prev = out[out.length - 1];
        const after = runEnd < tokens.length ? timed[runEnd]! : null;
        if (prev && prev.end > prev.start) {
          next = prev.end;
          before = (prev.start + prev.end) / 2;
          prev.end = before;
        } else if (after && after.end > after.start) {
          before = after.start;
          next = (after.start + after.end) / 2;
          startsAt.set(runEnd, next);
        }
      }
      const length = Math.max(0, next - before);
      for (let r = 0; r < count; r++) {
        const t = tokens[k + r];
        out.push({
          text: t.text,
          start: before + (length * r) / count,
          end: before + (length * (r + 1)) / count,
          charStart: t.start,
          charEnd: t.end,
          confidence: null,
        });
      }
      k = runEnd;
    }
  }
  if (prevEnd !== null) {
    const first = out[0];
    first.start = Math.max(first.start, prevEnd + 0.001);
    first.end = Math.max(first.end, first.start);
  }
  if (nextStart !== null) {
    const last = out[out.length - 1];
    last.end = Math.min(last.end, nextStart - 0.001);
    last.start = Math.min(last.start, last.end);
  }
  const latest = nextStart !== null ? nextStart - 0.001 : Infinity;
  for (const w of out) {
    if (w.end > w.start) continue;
    if (w.start + MIN_WORD_SECONDS <= latest) {
      w.end = w.start + MIN_WORD_SECONDS;
    } else {
      w.end = latest;
      w.start = latest - MIN_WORD_SECONDS;
    }
  }
  return out;
}

export interface SplitWords {
  left: EditorWord[];
  right: EditorWord[];
  leftEnd: number;
  rightStart: number;
}

// Divides a paragraph's words at `offset` of its text. The paragraph spans [start, end] and its
// neighbours are `prevEnd` / `nextStart`.
export function splitWords(
  old: readonly EditorWord[],
  text: string,
  offset: number,
  span: { start: number; end: number },
  prevEnd: number | null,
  nextStart: number | null,
): SplitWords {
  const words = realign(old, text, prevEnd, nextStart);
  const left: EditorWord[] = [];
  const right: EditorWord[] = [];
  for (const w of words) {
    if (w.charEnd <= offset) left.push(w);
    else if (w.charStart >= offset) right.push(w);
    else if (offset - w.charStart >= w.charEnd - offset) left.push(w);
    else right.push(w);
  }
  const leftText = text.slice(0, offset);
  const rightText = text.slice(offset);
  const total = leftText.length + rightText.length;
  const r = total === 0 ? 0.5 : leftText.length / total;
  const cut = span.start + r * (span.end - span.start);
  // Offsets on each half by position, so a word never takes the place of a cut-off neighbour.
  const onLeft = (w: EditorWord) => {
    const charEnd = Math.min(w.charEnd, offset);
    return { ...w, charEnd, text: leftText.slice(w.charStart, charEnd) };
  };
  const onRight = (w: EditorWord) => {
    const charStart = Math.max(0, w.charStart - offset);
    const charEnd = w.charEnd - offset;
    return { ...w, charStart, charEnd, text: rightText.slice(charStart, charEnd) };
  };
  return {
    left: left.map(onLeft),
    right: right.map(onRight),
    leftEnd: left.length > 0 ? left[left.length - 1].end : cut,
    rightStart: right.length > 0 ? right[0].start : cut,
  };
}

// The words of two paragraphs joined into one text (`merged`, the left text, the joiner and the
// right text). `prevEnd` is the paragraph before the left one, `nextStart` the one after the right.
export function mergeWords(
  leftOld: readonly EditorWord[],
  leftText: string,
  rightOld: readonly EditorWord[],
  rightText: string,
  merged: string,
  prevEnd: number | null,
  nextStart: number | null,
): EditorWord[] {
  const left = realign(leftOld, leftText, prevEnd, rightOld[0]?.start ?? null);
  const right = realign(rightOld, rightText, leftOld.length > 0 ? leftOld[leftOld.length - 1].end : null, nextStart);
  return withOffsets([...left, ...right], merged);
}

// A highlight's character range in a paragraph.
export interface Span {
  id: number;
  start_char: number;
  end_char: number;
}

// Highlights after `n` characters were inserted at `o`.
export function shiftForInsert<T extends Span>(list: readonly T[], o: number, n: number): T[] {
  return list.map((h) => {
    if (h.end_char <= o) return h;
    if (h.start_char >= o) return { ...h, start_char: h.start_char + n, end_char: h.end_char + n };
    return { ...h, end_char: h.end_char + n };
  });
}

// Highlights after [o, o+n) was removed; those that shrink to nothing are left out.
export function shiftForRemove<T extends Span>(list: readonly T[], o: number, n: number): T[] {
  const out: T[] = [];
  for (const h of list) {
    if (h.end_char <= o) {
      out.push(h);
      continue;
    }
    const cut = (x: number) => (x <= o ? x : x >= o + n ? x - n : o);
    const moved = { ...h, start_char: cut(h.start_char), end_char: cut(h.end_char) };
    if (moved.end_char > moved.start_char) out.push(moved);
  }
  return out;
}
