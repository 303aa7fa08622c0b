// Find and replace inside a transcript: the matches of a literal query per paragraph, with the
// match-case and whole-word options, and the moves between them.

export interface FindOptions {
  matchCase: boolean;
  wholeWord: boolean;
}

export interface Match {
  paragraph: number;
  start: number;
  end: number;
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");

// Letters, digits and marks of every script count as word characters ("été", "Ärger", "naïve"):
// a whole-word match may not touch one on a side where the query itself begins or ends with one.
const WORD_CHAR = "[\\p{L}\\p{N}\\p{M}_]";
const isWordChar = (c: string) => new RegExp(WORD_CHAR, "u").test(c);

export function findPattern(query: string, options: FindOptions): RegExp | null {
  if (query === "") return null;
  let body = escape(query);
  if (options.wholeWord) {
    const chars = Array.from(query);
    if (isWordChar(chars[0])) body = `(?<!${WORD_CHAR})${body}`;
    if (isWordChar(chars[chars.length - 1])) body = `${body}(?!${WORD_CHAR})`;
  }
  return new RegExp(body, options.matchCase ? "gu" : "giu");
}

// Every match in document order; a zero-length match moves on by one character.
export function findMatches(texts: readonly string[], query: string, options: FindOptions): Match[] {
  const pattern = findPattern(query, options);
  if (!pattern) return [];
  const out: Match[] = [];
  texts.forEach((text, paragraph) => {
    pattern.lastIndex = 0;
    for (let m = pattern.exec(text); m !== null; m = pattern.exec(text)) {
      out.push({ paragraph, start: m.index, end: m.index + m[0].length });
      if (m[0].length === 0) pattern.lastIndex = m.index + 1;
    }
  });
  return out;
}

export const clampIndex = (index: number, count: number) => (count === 0 ? 0 : Math.min(Math.max(0, index), count - 1));
export const wrapNext = (index: number, count: number) => (count === 0 ? 0 : (index + 1) % count);
export const wrapPrevious = (index: number, count: number) => (count === 0 ? 0 : (index - 1 + count) % count);

export function counterText(query: string, count: number, index: number): string {
  if (query === "") return "";
  if (count === 0) return "No results";
  return `${clampIndex(index, count) + 1} of ${count}`;
}

// The paragraph texts after replacing the given matches (from the last to the first, so earlier
// offsets stay valid).
export function replaceMatches(texts: readonly string[], matches: readonly Match[], replacement: string): string[] {
  const out = [...texts];
  for (const m of [...matches].sort((a, b) => b.paragraph - a.paragraph || b.start - a.start)) {
    const t = out[m.paragraph];
    out[m.paragraph] = t.slice(0, m.start) + replacement + t.slice(m.end);
  }
  return out;
}
