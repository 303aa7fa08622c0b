// Word timings of edited text: tokens, the joining rule, reading stored words, realignment, and the
// word lists of split and merged paragraphs.
import { describe, expect, it } from "vitest";

import {
  joiner,
  mergeWords,
  needsBlank,
  readStoredWords,
  realign,
  shiftForInsert,
  shiftForRemove,
  splitWords,
  tokenize,
  wordsJson,
  type EditorWord,
} from "../src/features/editing/realign";
import { editorPieces, paragraphAtTime, paragraphTime, wordForOffset } from "../src/features/editing/transcript";

// Words of `text` timed one second each from `t0`, as if freshly recognised.
function timed(text: string, t0 = 0): EditorWord[] {
  return tokenize(text).map((t, i) => ({ text: t.text, start: t0 + i, end: t0 + i + 0.5, charStart: t.start, charEnd: t.end, confidence: 0.9 }));
}
const times = (ws: EditorWord[]) => ws.map((w) => [w.text, +w.start.toFixed(3), +w.end.toFixed(3), w.confidence]);

describe("tokens and joining", () => {
  it.each<[string, string[]]>([
    ["  Hello   world ", ["Hello", "world"]],
    ["", []],
    ["日本語です", ["日", "本", "語", "で", "す"]],
    ["Tokyo東京 ok", ["Tokyo", "東", "京", "ok"]],
    ["a\tb\nc", ["a", "b", "c"]],
    ["ＡＢＣ", ["ＡＢＣ"]], // full-width Latin is not in the per-character set
  ])("%j gives %j", (text, tokens) => {
    const got = tokenize(text);
    expect(got.map((t) => t.text)).toEqual(tokens);
    for (const t of got) expect(text.slice(t.start, t.end)).toBe(t.text);
  });

  it.each<[string, string, boolean, string]>([
    ["Hello", "world", true, " "],
    ["Hello ", "world", true, ""],
    ["Hello", " world", true, ""],
    ["", "world", false, ""],
    ["日本", "東京", false, ""],
    ["日本。", "東京", false, ""],
    ["日本", "Tokyo", true, " "],
  ])("%j + %j: blank needed %s, joiner %j", (a, b, blank, join) => {
    expect(needsBlank(a, b)).toBe(blank);
    expect(joiner(a, b)).toBe(join);
  });
});

describe("reading stored words", () => {
  it.each<[string, string, string, [string, number, number][]]>([
    ["exact, with leading blanks in the stored words", "So, my fellow", JSON.stringify([{ word: " So", start: 1, end: 1.4 }, { word: " my", start: 1.4, end: 1.6 }, { word: " fellow", start: 1.6, end: 2 }]), [["So", 0, 2], ["my", 4, 6], ["fellow", 7, 13]]],
    ["case differs", "hello World", JSON.stringify([{ word: "Hello", start: 0, end: 1 }, { word: "world", start: 1, end: 2 }]), [["hello", 0, 5], ["World", 6, 11]]],
    ["punctuation the text lacks", "yes no", JSON.stringify([{ word: "yes,", start: 0, end: 1 }, { word: "No.", start: 1, end: 2 }]), [["yes", 0, 3], ["no", 4, 6]]],
    ["a word not in the text is dropped", "a c", JSON.stringify([{ word: "a", start: 0, end: 1 }, { word: "b", start: 1, end: 2 }, { word: "c", start: 2, end: 3 }]), [["a", 0, 1], ["c", 2, 3]]],
    ["blank words skipped", "a", JSON.stringify([{ word: "  ", start: 0, end: 1 }, { word: "a", start: 1, end: 2 }]), [["a", 0, 1]]],
    ["invalid JSON", "a", "not json", []],
    ["empty", "a", "", []],
  ])("%s", (_, text, json, want) => {
    expect(readStoredWords(json, text).map((w) => [w.text, w.charStart, w.charEnd])).toEqual(want);
  });

  it("writes words back as {word, start, end, confidence} in that order", () => {
    const w = realign(timed("a b"), "a b", null, null);
    expect(wordsJson(w)).toBe('[{"word":"a","start":0,"end":0.5,"confidence":0.9},{"word":"b","start":1,"end":1.5,"confidence":0.9}]');
  });
});

describe("realignment", () => {
  const old = timed("the quick fox", 10); // the 10–10.5, quick 11–11.5, fox 12–12.5

  it.each<[string, string, number | null, number | null, (string | number | null)[][]]>([
    ["one word replaced keeps all three timings", "the slow fox", null, null, [["the", 10, 10.5, 0.9], ["slow", 11, 11.5, 0.9], ["fox", 12, 12.5, 0.9]]],
    ["a word inserted between first and second takes the gap", "the very quick fox", null, null, [["the", 10, 10.5, 0.9], ["very", 10.5, 11, null], ["quick", 11, 11.5, 0.9], ["fox", 12, 12.5, 0.9]]],
    ["two inserted words share the gap", "the very very quick fox", null, null, [["the", 10, 10.5, 0.9], ["very", 10.5, 10.75, null], ["very", 10.75, 11, null], ["quick", 11, 11.5, 0.9], ["fox", 12, 12.5, 0.9]]],
    ["a word deleted is dropped", "the fox", null, null, [["the", 10, 10.5, 0.9], ["fox", 12, 12.5, 0.9]]],
    ["matching ignores case and edge punctuation", "The, quick fox! indeed", null, null, [["The,", 10, 10.5, 0.9], ["quick", 11, 11.5, 0.9], ["fox!", 12, 12.5, 0.9], ["indeed", 12.5, 12.8, null]]],
    ["a run at the end reaches the next paragraph", "the quick fox jumps", null, 14, [["the", 10, 10.5, 0.9], ["quick", 11, 11.5, 0.9], ["fox", 12, 12.5, 0.9], ["jumps", 12.5, 13.999, null]]],
    ["a run at the start begins at the previous paragraph's end", "oh the quick fox", 8, null, [["oh", 8.001, 10, null], ["the", 10, 10.5, 0.9], ["quick", 11, 11.5, 0.9], ["fox", 12, 12.5, 0.9]]],
    ["clamped inside the neighbours", "the slow fox", 10.2, 12.3, [["the", 10.201, 10.5, 0.9], ["slow", 11, 11.5, 0.9], ["fox", 12, 12.299, 0.9]]],
    ["everything deleted", "   ", null, null, []],
  ])("%s", (_, text, prevEnd, nextStart, want) => {
    expect(times(realign(old, text, prevEnd, nextStart))).toEqual(want);
  });

  // Typed words where the words around them leave no time: each still covers a moment between its
  // neighbours, and no word of the paragraph is left without length.
  it.each<[string, EditorWord[], string, number | null, number | null, (string | number | null)[][]]>([
    ["typed after the last word, nothing after", old, "the quick fox jumps high", null, null,
     [["the", 10, 10.5, 0.9], ["quick", 11, 11.5, 0.9], ["fox", 12, 12.5, 0.9], ["jumps", 12.5, 12.8, null], ["high", 12.8, 13.1, null]]],
    ["typed after the last word, the next paragraph soon after", old, "the quick fox jumps", null, 12.6,
     [["the", 10, 10.5, 0.9], ["quick", 11, 11.5, 0.9], ["fox", 12, 12.5, 0.9], ["jumps", 12.5, 12.599, null]]],
    ["typed after the last word, the next paragraph right after it", old, "the quick fox jumps", null, 12.5,
     [["the", 10, 10.5, 0.9], ["quick", 11, 11.5, 0.9], ["fox", 12, 12.25, 0.9], ["jumps", 12.25, 12.499, null]]],
    ["typed between words whose times touch", timed("a b").map((w, i) => ({ ...w, start: i, end: i + 1 })), "a x b", null, null,
     [["a", 0, 0.5, 0.9], ["x", 0.5, 1, null], ["b", 1, 2, 0.9]]],
    ["typed before the first word, the paragraph before ending at it", old, "oh the quick fox", 10, null,
     [["oh", 10.001, 10.25, null], ["the", 10.25, 10.5, 0.9], ["quick", 11, 11.5, 0.9], ["fox", 12, 12.5, 0.9]]],
    ["typed into a paragraph that had no words", [], "brand new", null, null, [["brand", 0, 0.3, null], ["new", 0.3, 0.6, null]]],
    ["typed between stored words without length", timed("a b").map((w) => ({ ...w, start: 1, end: 1 })), "a x b", null, null,
     [["a", 1, 1.01, 0.9], ["x", 1, 1.01, null], ["b", 1, 1.01, 0.9]]],
    ["an address and a number typed after the spoken words", timed("Write to", 0), "Write to anna@example.com or call 555 0132.", null, null,
     [["Write", 0, 0.5, 0.9], ["to", 1, 1.5, 0.9], ["anna@example.com", 1.5, 1.8, null], ["or", 1.8, 2.1, null], ["call", 2.1, 2.4, null],
      ["555", 2.4, 2.7, null], ["0132.", 2.7, 3, null]]],
  ])("%s", (_, before, text, prevEnd, nextStart, want) => {
    const got = realign(before, text, prevEnd, nextStart);
    expect(times(got)).toEqual(want);
    for (const w of got) expect(w.end).toBeGreaterThan(w.start);
  });

  it("times typed words of a paragraph that had none within its neighbours, offsets from the new text", () => {
    const got = realign([], "brand new", 2, 4);
    expect(times(got)).toEqual([["brand", 2.001, 3, null], ["new", 3, 3.999, null]]);
    expect(got.map((w) => [w.charStart, w.charEnd])).toEqual([[0, 5], [6, 9]]);
  });

  it("an empty normal form never matches: punctuation-only tokens are new words", () => {
    const got = realign(timed("a - b"), "a - - b", null, null);
    expect(got.map((w) => w.confidence)).toEqual([0.9, null, null, 0.9]);
  });
});

describe("splitting and merging word lists", () => {
  const hello = timed("Hello world", 1); // Hello 1–1.5, world 2–2.5
  it.each<[string, string, number, string[], string[]]>([
    ["at the blank", "Hello world", 5, ["Hello"], ["world"]],
    ["inside world, more of it on the right", "Hello world", 8, ["Hello"], ["rld"]],
    ["inside world, more of it on the left", "Hello world", 9, ["Hello", "wor"], []],
    ["a tie goes left", "abcd efgh", 2, ["ab"], ["efgh"]],
  ])("split %s: %j at %i", (_, text, offset, left, right) => {
    const s = splitWords(timed(text, 1), text, offset, { start: 1, end: 3 }, null, null);
    expect(s.left.map((w) => w.text)).toEqual(left);
    expect(s.right.map((w) => w.text)).toEqual(right);
  });

  it("takes the split times from the words, or interpolates for a side without words", () => {
    const s = splitWords(hello, "Hello world", 5, { start: 1, end: 3 }, null, null);
    expect([s.leftEnd, s.rightStart]).toEqual([1.5, 2]);
    expect(s.right.map((w) => [w.text, w.charStart, w.charEnd])).toEqual([["world", 1, 6]]);
    // Nothing on the right: the cut is at the share of the text on the left.
    const end = splitWords(hello, "Hello world", 11, { start: 1, end: 3 }, null, null);
    expect(end.right).toEqual([]);
    expect(end.rightStart).toBe(3);
    expect(splitWords([], "", 0, { start: 4, end: 6 }, null, null).leftEnd).toBe(5);
  });

  it("merges two lists with offsets in the merged text", () => {
    const left = timed("Hello", 1);
    const right = timed("world", 2);
    const m = mergeWords(left, "Hello", right, "world", "Hello world", null, null);
    expect(m.map((w) => [w.text, w.start, w.charStart, w.charEnd])).toEqual([["Hello", 1, 0, 5], ["world", 2, 6, 11]]);
    const jp = mergeWords(timed("日本"), "日本", timed("東京", 5), "東京", "日本東京", null, null);
    expect(jp.map((w) => w.charStart)).toEqual([0, 1, 2, 3]);
  });
});

describe("highlights following typed text", () => {
  const marks = [
    { id: 1, start_char: 0, end_char: 4 },
    { id: 2, start_char: 4, end_char: 8 },
    { id: 3, start_char: 10, end_char: 12 },
  ];
  it("insertion at 4: ends at 4 stay, starts at 4 move, containing ones grow", () => {
    expect(shiftForInsert(marks, 4, 3).map((h) => [h.id, h.start_char, h.end_char])).toEqual([[1, 0, 4], [2, 7, 11], [3, 13, 15]]);
    expect(shiftForInsert(marks, 6, 2).map((h) => [h.id, h.start_char, h.end_char])).toEqual([[1, 0, 4], [2, 4, 10], [3, 12, 14]]);
  });
  it("removal clips overlapping ones and drops emptied ones", () => {
    expect(shiftForRemove(marks, 3, 6).map((h) => [h.id, h.start_char, h.end_char])).toEqual([[1, 0, 3], [3, 4, 6]]);
    expect(shiftForRemove(marks, 9, 3).map((h) => [h.id, h.start_char, h.end_char])).toEqual([[1, 0, 4], [2, 4, 8], [3, 9, 9]].filter(([, s, e]) => e > s));
  });
});

describe("what the editor draws", () => {
  it.each<[number, boolean, string]>([
    [65.9, false, "1:05"],
    [65.9, true, "0:01:05"],
    [3723, true, "1:02:03"],
  ])("%d s in a recording an hour long (%s) reads %s", (s, long, label) => {
    expect(paragraphTime(s, long)).toBe(label);
  });

  it.each<[number, number]>([
    [-1, -1],
    [0, 0],
    [2.5, 1],
    [3.2, 1], // in a gap: the last paragraph starting before it
    [9, 2],
  ])("at %d s the playing paragraph is %i", (s, index) => {
    expect(paragraphAtTime([{ start: 0, end: 2 }, { start: 2, end: 3 }, { start: 4, end: 5 }], s)).toBe(index);
  });

  it.each<[number, number]>([
    [1, 0], // inside the first word
    [5, 0], // the blank after it: the last word starting before
    [7, 1],
    [20, 1],
  ])("a double click at offset %i seeks to word %i", (offset, index) => {
    expect(wordForOffset([{ charStart: 0, charEnd: 5 }, { charStart: 6, charEnd: 11 }], offset)).toBe(index);
    expect(wordForOffset([{ charStart: 3, charEnd: 5 }], 0)).toBe(0);
    expect(wordForOffset([], 0)).toBe(-1);
  });

  it("cuts the text at word and highlight edges without gaps, the later highlight on top", () => {
    const pieces = editorPieces(
      "Hello big world",
      [{ charStart: 0, charEnd: 5, start: 1 }, { charStart: 10, charEnd: 15, start: 2 }],
      [{ start_char: 3, end_char: 12, color: "y" }, { start_char: 6, end_char: 9, color: "g" }],
      1,
    );
    expect(pieces.map((p) => [p.start, p.end, p.wordStart, p.color, p.current])).toEqual([
      [0, 3, 1, null, false],
      [3, 5, 1, "y", false],
      [5, 6, null, "y", false],
      [6, 9, null, "g", false],
      [9, 10, null, "y", false],
      [10, 12, 2, "y", true],
      [12, 15, 2, null, true],
    ]);
  });
});
