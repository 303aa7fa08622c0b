// What the transcript shows of a job's personal data: the kind of mark on each mention, the codes
// that stand in for names in the codes view, the speakers shown under their codes, the mentions a
// selection touches and the stretches of audio that playback skips.
import {
  buildPiiIndex,
  categoryColour,
  findOccurrences,
  normalizeSurface,
  shownName,
  type Occurrence,
  type PiiEntity,
  type PiiIndex,
  type PiiOverride,
  type PiiState,
} from "./occurrences";

export type MarkKind = "coded" | "review" | "suggested";

// A mention of a suggested entity is suggested; one not matched exactly waits for review; the rest
// are coded.
export function markKind(o: Occurrence, e: PiiEntity): MarkKind {
  if (e.status === "suggested") return "suggested";
  if (o.confidence !== "exact") return "review";
  return "coded";
}

// What the editor needs to mark the mentions of the registry in its paragraphs.
export interface PiiMarksInput {
  index: PiiIndex;
  overrides: readonly PiiOverride[];
  entities: ReadonlyMap<string, PiiEntity>;
  // The codes view: coded mentions are hidden behind a chip with the entity's shown name.
  codes: boolean;
}

export function marksInput(state: PiiState | null | undefined, codes: boolean): PiiMarksInput | null {
  if (!state || !state.has_registry || state.entities.length === 0) return null;
  return {
    index: buildPiiIndex(state.entities),
    overrides: state.overrides,
    entities: new Map(state.entities.map((e) => [e.id, e])),
    codes,
  };
}

export interface PiiMark {
  start: number;
  end: number;
  kind: MarkKind;
  colour: string;
  entity: PiiEntity;
  occurrence: Occurrence;
  // Shown as a chip with this text instead of the original (coded mentions in the codes view).
  chip: string | null;
}

export function paragraphMarks(occurrences: readonly Occurrence[], input: PiiMarksInput): PiiMark[] {
  const out: PiiMark[] = [];
  for (const o of occurrences) {
    const e = input.entities.get(o.entity_id);
    if (!e) continue;
    const kind = markKind(o, e);
    out.push({
      start: o.char_start,
      end: o.char_end,
      kind,
      colour: categoryColour(e.category),
      entity: e,
      occurrence: o,
      chip: input.codes && kind === "coded" ? shownName(e) : null,
    });
  }
  return out;
}

// Occurrences of one paragraph, kept while its text and the registry stay the same: decorations
// are asked for again on every redraw of a paragraph.
export class OccurrenceCache {
  private readonly byParagraph = new Map<number, { text: string; found: Occurrence[] }>();
  constructor(readonly input: PiiMarksInput) {}

  get(segmentId: number, text: string): Occurrence[] {
    const hit = this.byParagraph.get(segmentId);
    if (hit && hit.text === text) return hit.found;
    const found = findOccurrences(text, this.input.index, this.input.overrides, segmentId);
    this.byParagraph.set(segmentId, { text, found });
    return found;
  }
}

// The name a speaker chip shows in the codes view: a speaker whose normalised name is a written form
// of a coded person is shown under that person's shown name.
export function codedSpeakerName(displayName: string, entities: readonly PiiEntity[]): string | null {
  const norm = normalizeSurface(displayName);
  if (norm === "") return null;
  for (const e of entities) {
    if (e.status !== "coded" || e.category !== "PERSON") continue;
    if (e.variants.some((v) => (v.norm || normalizeSurface(v.text)) === norm)) return shownName(e);
  }
  return null;
}

export interface ParagraphForMarks {
  id: number;
  text: string;
}

// The mentions that overlap the selected parts of paragraphs.
export function mentionsInParts(
  parts: readonly { segmentId: number; start: number; end: number }[],
  paragraphs: readonly ParagraphForMarks[],
  input: PiiMarksInput,
): { segmentId: number; occurrence: Occurrence }[] {
  const out: { segmentId: number; occurrence: Occurrence }[] = [];
  for (const part of parts) {
    const p = paragraphs.find((x) => x.id === part.segmentId);
    if (!p) continue;
    for (const o of findOccurrences(p.text, input.index, input.overrides, p.id)) {
      if (o.char_start < part.end && part.start < o.char_end) out.push({ segmentId: p.id, occurrence: o });
    }
  }
  return out;
}

export interface TimedWord {
  start: number;
  end: number;
  charStart: number;
  charEnd: number;
}

export interface SkipSpan {
  start: number;
  end: number;
}

// The stretches of audio that hold coded names: for every exact mention of a coded entity, from the
// first word ending after the mention's start to the last word starting before its end, when that
// lasts at all. In time order.
export function skipSpans(
  paragraphs: readonly { id: number; text: string; words: readonly TimedWord[] }[],
  input: PiiMarksInput,
): SkipSpan[] {
  const out: SkipSpan[] = [];
  for (const p of paragraphs) {
    if (p.words.length === 0) continue;
    for (const o of findOccurrences(p.text, input.index, input.overrides, p.id)) {
      const e = input.entities.get(o.entity_id);
      if (!e || e.status !== "coded" || o.confidence !== "exact") continue;
      const first = p.words.find((w) => w.charEnd > o.char_start);
      let last: TimedWord | undefined;
      for (const w of p.words) if (w.charStart < o.char_end) last = w;
      if (!first || !last) continue;
      if (last.end > first.start) out.push({ start: first.start, end: last.end });
    }
  }
  return out.sort((a, b) => a.start - b.start);
}

// The span that holds `seconds`, if any.
export function skipAt(spans: readonly SkipSpan[], seconds: number): SkipSpan | null {
  for (const s of spans) {
    if (s.start > seconds) break;
    if (seconds < s.end) return s;
  }
  return null;
}

// A mention the user opened (a click on its mark, or the keyboard at the cursor), with where its
// popover goes: under the mark's left edge.
export interface MentionTarget {
  segmentId: number;
  mark: PiiMark;
  left: number;
  bottom: number;
}
