// What the Privacy panel shows, worked out from the personal-data state and the paragraphs' texts:
// the occurrences per entity, the summary line, the progress and note texts, the context of an
// occurrence and the code table as copied.
import {
  buildPiiIndex,
  categoryName,
  findOccurrences,
  shownName,
  type Occurrence,
  type PiiConfidence,
  type PiiEntity,
  type PiiState,
} from "./occurrences";

export interface PanelParagraph {
  id: number;
  text: string;
}

export interface PlacedOccurrence {
  segmentId: number;
  // Position of the paragraph in the transcript.
  position: number;
  text: string;
  occ: Occurrence;
}

export interface EntityStats {
  mentions: number;
  toCheck: number;
  first: PlacedOccurrence | null;
}

export interface PanelModel {
  // Every occurrence in paragraph order, then by offset.
  occurrences: PlacedOccurrence[];
  // The non-exact occurrences of coded entities.
  review: PlacedOccurrence[];
  stats: Map<string, EntityStats>;
  coded: PiiEntity[];
  suggested: PiiEntity[];
  excluded: PiiEntity[];
}

const EMPTY_STATS: EntityStats = { mentions: 0, toCheck: 0, first: null };

function placeAll(paragraphs: readonly PanelParagraph[], entities: readonly PiiEntity[], state: PiiState): PlacedOccurrence[] {
  const index = buildPiiIndex(entities);
  const out: PlacedOccurrence[] = [];
  paragraphs.forEach((p, position) => {
    for (const occ of findOccurrences(p.text, index, state.overrides ?? [], p.id)) out.push({ segmentId: p.id, position, text: p.text, occ });
  });
  return out;
}

function count(stats: Map<string, EntityStats>, placed: readonly PlacedOccurrence[], only?: ReadonlySet<string>) {
  for (const p of placed) {
    const id = p.occ.entity_id;
    if (only && !only.has(id)) continue;
    const s = stats.get(id) ?? { ...EMPTY_STATS };
    s.mentions += 1;
    if (p.occ.confidence !== "exact") s.toCheck += 1;
    if (s.first === null) s.first = p;
    stats.set(id, s);
  }
}

export function panelModel(state: PiiState, paragraphs: readonly PanelParagraph[]): PanelModel {
  const entities = state.entities ?? [];
  const byId = new Map(entities.map((e) => [e.id, e]));
  const occurrences = placeAll(paragraphs, entities, state);
  const stats = new Map<string, EntityStats>();
  count(stats, occurrences);
  // Uncoded entities are not matched in the text; their cards still count where they occur.
  const excluded = entities.filter((e) => e.status === "excluded");
  if (excluded.length > 0) {
    const asCoded = excluded.map((e) => ({ ...e, status: "coded" as const }));
    count(stats, placeAll(paragraphs, asCoded, state), new Set(excluded.map((e) => e.id)));
  }
  const review = occurrences.filter((p) => p.occ.confidence !== "exact" && byId.get(p.occ.entity_id)?.status === "coded");
  return {
    occurrences,
    review,
    stats,
    coded: entities.filter((e) => e.status === "coded"),
    suggested: entities.filter((e) => e.status === "suggested"),
    excluded,
  };
}

export const statsOf = (m: PanelModel, id: string): EntityStats => m.stats.get(id) ?? EMPTY_STATS;

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export const mentionText = (n: number) => plural(n, "mention", "mentions");

// "<1 s", "{s} s", "{m} min {s} s".
export function scanTime(ms: number): string {
  if (ms < 1000) return "<1 s";
  const total = Math.floor(ms / 1000);
  if (total < 60) return `${total} s`;
  return `${Math.floor(total / 60)} min ${total % 60} s`;
}

export function summaryLine(state: PiiState, m: PanelModel, running: boolean): string {
  const codedIds = new Set(m.coded.map((e) => e.id));
  const mentions = m.occurrences.filter((p) => codedIds.has(p.occ.entity_id)).length;
  let line = plural(m.coded.length, "code", "codes");
  line += ` · ${mentionText(mentions)}`;
  if (m.review.length > 0) line += ` · ${m.review.length} to check`;
  if (m.excluded.length > 0) line += ` · ${m.excluded.length} left uncoded`;
  const run = state.run;
  if (!running && run && run.elapsed_ms > 0) {
    line += ` · last scan ${scanTime(run.elapsed_ms)}`;
    if (!run.llm_used) line += ", patterns only";
  }
  return line;
}

export function progressText(percent: number | null, checking: boolean): string {
  if (checking) return "Checking for anything missed…";
  const p = percent ?? 0;
  if (p < 10) return "Matching patterns…";
  if (p < 82) return "Reading the transcript…";
  return "Resolving names…";
}

// Why names may have been missed: only when neither the name detector nor the language model read
// the transcript (patterns find no names), keyed on the language model's reason for staying out.
export function skippedNote(run: PiiState["run"]): string | null {
  if (!run || run.ner_used || run.llm_used) return null;
  const reason = run.llm_skipped_reason ?? "";
  if (reason.startsWith("remote_provider")) return "Cloud AI wasn't used, so names may be missed. Pick a local model in Settings → Built-in AI.";
  if (reason === "disabled") return "AI is off in Settings → Built-in AI, so names may be missed.";
  if (reason === "no_provider") return "No AI model, so names may be missed. Download it in Settings → Built-in AI.";
  if (reason === "model_missing") return "The AI model isn't downloaded, so names may be missed. Download it in Settings → Built-in AI.";
  return null;
}

export const REVIEW_REASONS: Readonly<Record<Exclude<PiiConfidence, "exact">, string>> = {
  unsafe_form: "short form — could be an ordinary word",
  suffix: "inflected form",
  lowercased: "written lowercase here",
};

export const reviewReason = (c: PiiConfidence): string => (c === "exact" ? "" : REVIEW_REASONS[c]);

const collapse = (s: string) => s.replace(/\s+/g, " ");

// "…{24 characters before}[{surface}]{24 characters after}…".
export function occurrenceContext(text: string, occ: Pick<Occurrence, "char_start" | "char_end">): string {
  const before = collapse(text.slice(Math.max(0, occ.char_start - 24), occ.char_start));
  const surface = collapse(text.slice(occ.char_start, occ.char_end));
  const after = collapse(text.slice(occ.char_end, occ.char_end + 24));
  return `…${before}[${surface}]${after}…`;
}

// Spellings of an entity other than its canonical text.
export const otherSpellings = (e: PiiEntity): string[] => e.variants.map((v) => v.text).filter((t) => t !== e.canonical);

// The code table as tab-separated text: coded entities, then the ones left uncoded.
export function codeTableText(m: PanelModel): string {
  const lines = [["Code", "Category", "Original", "Also written as", "Mentions", "Status"].join("\t")];
  for (const e of [...m.coded, ...m.excluded]) {
    lines.push(
      [
        shownName(e),
        categoryName(e.category).toLowerCase(),
        e.canonical,
        otherSpellings(e).join("; "),
        String(statsOf(m, e.id).mentions),
        e.status === "coded" ? "coded" : "not coded",
      ].join("\t"),
    );
  }
  return lines.join("\n");
}
