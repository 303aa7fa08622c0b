// Spots to check (grouping, function words, budget and cutoff, queue, moves, listening time,
// reviewed-by-editing) and find and replace (literal queries, whole word, case, wrapping).
import { describe, expect, it } from "vitest";

import { counterText, findMatches, replaceMatches, wrapNext, wrapPrevious } from "../src/features/editing/find";
import { tokenize } from "../src/features/editing/realign";
import {
  listeningSeconds,
  marksChangedBySave,
  nextSpot,
  normaliseWord,
  previousSpot,
  reviewQueue,
  reviewRule,
  reviewedFrom,
  segmentSpots,
  spotAtCursor,
  durationWords,
  type ScoredWord,
} from "../src/features/editing/review";

// Words of `text`, one per second from t0, with the given confidences (null: none).
function words(text: string, conf: (number | null)[], t0 = 0): ScoredWord[] {
  return tokenize(text).map((t, i) => ({ text: t.text, start: t0 + i, end: t0 + i + 0.5, charStart: t.start, charEnd: t.end, confidence: conf[i] ?? null }));
}

describe("spots of a paragraph", () => {
  const text = "alpha bravo charlie delta echo foxtrot golf hotel india juliet";
  it("half or more unsure words make one spot over the whole paragraph, fewer give one per run", () => {
    const five = words(text, [0.1, 0.2, 0.9, 0.3, 0.9, 0.9, 0.4, 0.5, 0.9, 0.9]);
    expect(segmentSpots(five, 0.6)).toEqual([{ first: 0, last: 9, low: [0, 1, 3, 6, 7], score: 0.1 }]);
    const four = words(text, [0.1, 0.2, 0.9, 0.3, 0.9, 0.9, 0.4, 0.9, 0.9, 0.9]);
    expect(segmentSpots(four, 0.6).map((s) => [s.first, s.last, s.score])).toEqual([
      [0, 1, 0.1],
      [3, 3, 0.3],
      [6, 6, 0.4],
    ]);
  });

  it("ignores words without a confidence and drops spots of function words only", () => {
    expect(segmentSpots(words("uh the thing", [0.1, 0.2, 0.9]), 0.6)).toEqual([]);
    expect(segmentSpots(words("“Uh,” The… thing", [0.1, 0.2, 0.9]), 0.6)).toEqual([]);
    expect(segmentSpots(words("a b c d", [null, null, null, 0.1]), 0.6)).toHaveLength(1);
    expect(normaliseWord("¿I’M!")).toBe("i'm");
  });
});

describe("review rule and queue", () => {
  // Five paragraphs of one unsure word each within one minute: scores 0.1 .. 0.5.
  const scores = [0.1, 0.2, 0.3, 0.3, 0.5];
  const paras = scores.map((s, i) => words("hello Zorblat", [0.99, s], i * 10));
  it("keeps three spots a minute, with ties at the cutoff", () => {
    const rule = reviewRule("whisper-small", paras);
    expect(rule).toEqual({ threshold: 0.6, cutoff: 0.3 });
    const { queue, flagged } = reviewQueue(paras.map((w, i) => ({ segmentId: 100 + i, words: w })), rule, new Set());
    expect(flagged).toBe(4);
    expect(queue.map((q) => q.segmentId)).toEqual([100, 101, 102, 103]);
    // Parakeet models are held to a higher threshold; fewer spots than the budget keep them all.
    expect(reviewRule("parakeet-ultra", paras.slice(0, 1))).toEqual({ threshold: 0.9, cutoff: null });
  });

  it("reviewed marks take a spot out of the queue but still count it as flagged", () => {
    const rule = reviewRule("whisper-small", paras);
    const reviewed = reviewedFrom([[1000, 1500], "junk", [11000, 11500]]);
    const { queue, flagged } = reviewQueue(paras.map((w, i) => ({ segmentId: i, words: w })), rule, reviewed);
    expect(flagged).toBe(4);
    expect(queue.map((q) => q.segmentId)).toEqual([2, 3]);
  });

  it("moves between spots wrap around and find the spot at the cursor", () => {
    const rule = reviewRule("whisper-small", paras);
    const { queue } = reviewQueue(paras.map((w, i) => ({ segmentId: i, words: w })), rule, new Set());
    expect(nextSpot(queue, null)?.paragraph).toBe(0);
    expect(nextSpot(queue, { paragraph: 1, offset: 0 })?.paragraph).toBe(1);
    expect(nextSpot(queue, { paragraph: 1, offset: 6 })?.paragraph).toBe(2);
    expect(nextSpot(queue, { paragraph: 4, offset: 0 })?.paragraph).toBe(0);
    expect(previousSpot(queue, { paragraph: 0, offset: 0 })?.paragraph).toBe(3);
    expect(previousSpot(queue, { paragraph: 2, offset: 13 })?.paragraph).toBe(2);
    expect(spotAtCursor(queue, { paragraph: 1, offset: 13 })?.segmentId).toBe(1);
    expect(spotAtCursor(queue, { paragraph: 1, offset: 2 })).toBeNull();
  });

  it("listening time is the union of the preview windows", () => {
    expect(listeningSeconds([{ start: 0.2, end: 1 }, { start: 1.2, end: 2 }, { start: 10, end: 11 }])).toBeCloseTo(2.3 + 1.8);
    expect(durationWords(59)).toBe("under a minute");
    expect(durationWords(150)).toBe("about 3 min");
  });

  it("a saved change inside a spot marks its unsure words reviewed", () => {
    const old = words("hello Zorblat there", [0.99, 0.1, 0.99]);
    const rule = { threshold: 0.6, cutoff: null };
    const edited = old.map((w, i) => (i === 1 ? { ...w, text: "Zorblatt" } : w));
    expect(marksChangedBySave(old, edited, rule)).toEqual(["1000:1500"]);
    const untouched = old.map((w, i) => (i === 2 ? { ...w, text: "then" } : w));
    expect(marksChangedBySave(old, untouched, rule)).toEqual([]);
  });
});

describe("find and replace", () => {
  const texts = ["A cat and a hat.", "Banana (a+b) costs a lot"];
  it.each<[string, boolean, boolean, number]>([
    ["a", false, false, 10],
    ["a+b) c", false, false, 1],
    ["-", false, false, 0],
    ["a", false, true, 4],
    ["a", true, true, 3],
    ["A", true, false, 1],
    ["(a+b)", false, false, 1],
    ["zzz", false, false, 0],
  ])("%s case=%s word=%s finds %i", (q, matchCase, wholeWord, n) => {
    expect(findMatches(texts, q, { matchCase, wholeWord })).toHaveLength(n);
  });

  it("Replace All with a whole-word query leaves words containing it alone", () => {
    const m = findMatches(texts, "a", { matchCase: false, wholeWord: true });
    expect(replaceMatches(texts, m, "one")).toEqual(["one cat and one hat.", "Banana (one+b) costs one lot"]);
  });

  it("whole words are words of every script", () => {
    const words = ["Un été à Zürich, café über alles.", "Ärger und Ärgernis; naïve"];
    const whole = { matchCase: false, wholeWord: true };
    expect(findMatches(words, "été", whole)).toEqual([{ paragraph: 0, start: 3, end: 6 }]);
    expect(findMatches(words, "über", whole)).toHaveLength(1);
    expect(findMatches(words, "ärger", whole)).toEqual([{ paragraph: 1, start: 0, end: 5 }]);
    expect(findMatches(words, "naïve", whole)).toHaveLength(1);
    // Part of a word is no whole word: Replace All leaves "café", "Zürich" and "Ärgernis" alone.
    expect(findMatches(words, "caf", whole)).toEqual([]);
    expect(findMatches(words, "Z", whole)).toEqual([]);
    const m = findMatches(words, "Ärger", { matchCase: true, wholeWord: true });
    expect(replaceMatches(words, m, "Zorn")).toEqual(["Un été à Zürich, café über alles.", "Zorn und Ärgernis; naïve"]);
  });

  it("counts and wraps", () => {
    expect(counterText("", 0, 0)).toBe("");
    expect(counterText("x", 0, 0)).toBe("No results");
    expect(counterText("x", 3, 1)).toBe("2 of 3");
    expect(wrapNext(2, 3)).toBe(0);
    expect(wrapPrevious(0, 3)).toBe(2);
  });
});
