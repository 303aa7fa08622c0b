// The front end's copy of the personal-data text rules, checked against the cases the back end's
// tests also read, and the mentions the transcript marks.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

import {
  buildPiiIndex,
  findOccurrences,
  normalizeSurface,
  shownName,
  tokenizeWords,
  type PiiEntity,
  type PiiOverride,
  type PiiStatus,
} from "../src/features/pii/occurrences";
import goldenJson from "../../tests/fixtures/pii/golden.json";

interface Golden {
  normalize: [string, string][];
  tokenize: { text: string; tokens: [string, number, number][] }[];
  sweep: {
    entities: [string, string[], PiiStatus?][];
    text: string;
    overrides?: [string, string, number, "include" | "exclude"][];
    occurrences: string[];
  }[];
}

const golden = goldenJson as unknown as Golden;

// Variants are sweep-safe when they have two words or more than three characters, as the registry
// decides for the forms it stores.
const entity = (id: string, variants: string[], status: PiiStatus = "coded", over: Partial<PiiEntity> = {}): PiiEntity => ({
  id,
  code: id.toUpperCase(),
  label: null,
  category: "PERSON",
  canonical: variants[0],
  variants: variants.map((text) => ({ text, norm: normalizeSurface(text), sweep_safe: tokenizeWords(text).length >= 2 || [...normalizeSurface(text)].length > 3 })),
  status,
  is_participant: false,
  ...over,
});

const overridesOf = (list: [string, string, number, "include" | "exclude"][] = [], segment = 1): PiiOverride[] =>
  list.map(([entity_id, surface_norm, ordinal, decision]) => ({ segment_id: segment, entity_id, surface_norm, ordinal, decision }));

const render = (text: string, entities: PiiEntity[], overrides: PiiOverride[] = [], segment = 1) =>
  findOccurrences(text, buildPiiIndex(entities), overrides, segment).map(
    (o) => `${o.entity_id}:${o.surface}@${o.char_start}-${o.char_end}/${o.confidence}#${o.ordinal}${o.accepted ? "+" : ""}`,
  );

describe("shared text rules", () => {
  it.each(golden.normalize)("normal form of %j is %j", (text, norm) => {
    expect(normalizeSurface(text)).toBe(norm);
  });

  it.each([
    // Capital sigma is small sigma wherever it stands; a final sigma written as such stays.
    ["ΟΔΥΣΣΕΥΣ", "οδυσσευσ"],
    ["Ὀδυσσεύς", "οδυσσευς"],
    ["\u00a0Ünal\u2003 Zoë\n", "unal zoe"],
    ["ﬁle", "file"],
  ])("normal form of %j is %j (beyond the shared cases)", (text, norm) => {
    expect(normalizeSurface(text)).toBe(norm);
  });

  it.each(golden.tokenize.map((c) => [c.text, c.tokens] as const))("words of %j", (text, tokens) => {
    expect(tokenizeWords(text).map((t) => [t.text, t.start, t.end])).toEqual(tokens);
  });

  it.each(golden.sweep.map((c) => [c.text, c] as const))("mentions in %j", (_, c) => {
    const entities = c.entities.map(([id, variants, status]) => entity(id, variants, status ?? "coded"));
    expect(render(c.text, entities, overridesOf(c.overrides))).toEqual(c.occurrences);
  });
});

describe("mentions", () => {
  const jansen = entity("p1", ["Jansen"]);

  it.each([
    ["an inflected form is marked to check", "Jansens kam", ["p1:Jansen@0-6/suffix#0"]],
    ["a possessive stays outside the mark", "Jansen’s Haus", ["p1:Jansen@0-6/exact#0"]],
    ["lowercase is marked to check", "und jansen", ["p1:jansen@4-10/lowercased#0"]],
    ["a longer ending is not a form of the name", "Jansenistisch", []],
    ["punctuation between words of a name", "Jansen. Jansen!", ["p1:Jansen@0-6/exact#0", "p1:Jansen@8-14/exact#1"]],
  ])("%s", (_, text, want) => {
    expect(render(text, [jansen])).toEqual(want);
  });

  it("a decision counts only in its own paragraph and by ordinal", () => {
    const decided = overridesOf([["p1", "jansen", 1, "exclude"]], 7);
    const text = "Jansen, Jansen und Jansen";
    expect(render(text, [jansen], decided, 7)).toEqual(["p1:Jansen@0-6/exact#0", "p1:Jansen@19-25/exact#2"]);
    expect(render(text, [jansen], decided, 8)).toHaveLength(3);
  });

  it("an excluded entity has no mentions; a suggested one has", () => {
    expect(render("Jansen", [entity("p1", ["Jansen"], "excluded")])).toEqual([]);
    expect(render("Jansen", [entity("p1", ["Jansen"], "suggested")])).toEqual(["p1:Jansen@0-6/exact#0"]);
  });

  it("offsets count UTF-16 units after characters outside the basic plane", () => {
    const [o] = findOccurrences("𝒜 Zoë Ünal", buildPiiIndex([entity("p1", ["Zoe Unal"])]), [], 1);
    expect(o).toMatchObject({ char_start: 3, char_end: 11, surface: "Zoë Ünal", surface_norm: "zoe unal" });
  });

  it("the shown name is the trimmed label, else the code", () => {
    expect(shownName({ code: "P1", label: "  Boss " })).toBe("Boss");
    expect(shownName({ code: "P1", label: "  " })).toBe("P1");
    expect(shownName({ code: "P1", label: null })).toBe("P1");
  });
});

// The desktop window's engine calls no number word-like (its segmenter gives "12345678" of a phone
// number as a non-word), where Node and Chromium do: the shared rules must come out the same there.
describe("shared text rules with the desktop window's word segmenter", () => {
  const Real = Intl.Segmenter;
  class WindowSegmenter {
    private readonly inner: Intl.Segmenter;
    constructor(locale?: string, options?: Intl.SegmenterOptions) {
      this.inner = new Real(locale, options);
    }
    segment(text: string) {
      return [...this.inner.segment(text)].map((s) => ({ ...s, isWordLike: s.isWordLike && /\p{L}/u.test(s.segment) }));
    }
  }
  let rules: typeof import("../src/features/pii/occurrences");
  beforeAll(async () => {
    (Intl as { Segmenter: unknown }).Segmenter = WindowSegmenter;
    vi.resetModules();
    rules = await import("../src/features/pii/occurrences");
  });
  afterAll(() => {
    (Intl as { Segmenter: unknown }).Segmenter = Real;
    vi.resetModules();
  });

  it("words and mentions of every shared case", () => {
    for (const c of golden.tokenize) expect(rules.tokenizeWords(c.text).map((t) => [t.text, t.start, t.end]), c.text).toEqual(c.tokens);
    for (const c of golden.sweep) {
      const entities = c.entities.map(([id, variants, status]) => entity(id, variants, status ?? "coded"));
      const found = rules
        .findOccurrences(c.text, rules.buildPiiIndex(entities), overridesOf(c.overrides), 1)
        .map((o) => `${o.entity_id}:${o.surface}@${o.char_start}-${o.char_end}/${o.confidence}#${o.ordinal}${o.accepted ? "+" : ""}`);
      expect(found, c.text).toEqual(c.occurrences);
    }
  });
});
