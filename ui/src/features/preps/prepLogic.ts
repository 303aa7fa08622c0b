// The prep editor's rules that need no screen: merging people, typed terms and ranked suggestions
// into the prep's vocabulary, mapping the vocabulary field's list back onto the terms, the term
// count, the "Add date" rounding, ages and author labels.
import type { PrepTerm, RankedCandidate } from "./types";

// Suggestions ticked by themselves, counted in ranking order.
export const AUTO_TICKED = 50;

export const termKey = (t: string) => t.trim().toLowerCase();

// People first (ticked), then the typed terms (ticked), then the candidates in their order as
// suggestions: one the user decided on keeps that decision, any other is ticked while among the
// first 50 added. Suggestions the candidates no longer name are dropped.
export function mergeTerms(people: readonly string[], terms: readonly PrepTerm[], candidates: readonly RankedCandidate[]): PrepTerm[] {
  const seen = new Set<string>();
  const out: PrepTerm[] = [];
  for (const p of people) {
    const key = termKey(p);
    if (!key || seen.has(key)) continue;
    seen.add(key);
    out.push({ term: p.trim(), source: "person", ticked: true });
  }
  for (const t of terms) {
    if (t.source !== "typed") continue;
    const key = termKey(t.term);
    if (!key || seen.has(key)) continue;
    seen.add(key);
    out.push({ term: t.term, source: "typed", ticked: true });
  }
  const decided = new Map<string, boolean>();
  for (const t of terms) if (t.source === "suggested" && t.chosen) decided.set(termKey(t.term), t.ticked);
  let added = 0;
  for (const c of candidates) {
    const key = termKey(c.term);
    if (!key || seen.has(key)) continue;
    seen.add(key);
    const before = decided.get(key);
    const term: PrepTerm = { term: c.term, source: "suggested", kind: c.kind, count: c.count, ticked: before ?? added < AUTO_TICKED };
    if (before !== undefined) term.chosen = true;
    out.push(term);
    added += 1;
  }
  return out;
}

// The suggestions already held, as candidates in their order (for a merge without a new ranking).
export const heldCandidates = (terms: readonly PrepTerm[]): RankedCandidate[] =>
  terms.filter((t) => t.source === "suggested").map((t) => ({ term: t.term, kind: t.kind ?? "", count: t.count ?? 0 }));

// What the vocabulary field shows: the ticked terms that are not people, in order.
export const fieldTerms = (terms: readonly PrepTerm[]) => terms.filter((t) => t.ticked && t.source !== "person").map((t) => t.term);

// The field's edited list mapped back onto the terms: people stay, typed terms stay while listed, a
// suggestion is ticked exactly when listed (and becomes chosen when that changes), and new entries
// become ticked typed terms placed before the first suggestion.
export function applyFieldTerms(terms: readonly PrepTerm[], listed: readonly string[]): PrepTerm[] {
  const keys = new Set(listed.map(termKey));
  const kept: PrepTerm[] = [];
  for (const t of terms) {
    if (t.source === "person") kept.push(t);
    else if (t.source === "typed") {
      if (keys.has(termKey(t.term))) kept.push(t);
    } else {
      const ticked = keys.has(termKey(t.term));
      kept.push(ticked === t.ticked ? t : { ...t, ticked, chosen: true });
    }
  }
  const present = new Set(terms.map((t) => termKey(t.term)));
  const fresh: PrepTerm[] = [];
  for (const l of listed) {
    const key = termKey(l);
    if (!key || present.has(key)) continue;
    present.add(key);
    fresh.push({ term: l.trim(), source: "typed", ticked: true });
  }
  const firstSuggestion = kept.findIndex((t) => t.source === "suggested");
  const at = firstSuggestion < 0 ? kept.length : firstSuggestion;
  return [...kept.slice(0, at), ...fresh, ...kept.slice(at)];
}

// Ticks exactly the selected suggestions, marking the changed ones as chosen.
export function applySuggestionChoice(terms: readonly PrepTerm[], selected: ReadonlySet<string>): PrepTerm[] {
  return terms.map((t) => {
    if (t.source !== "suggested") return t;
    const ticked = selected.has(t.term);
    return ticked === t.ticked ? t : { ...t, ticked, chosen: true };
  });
}

// Different keys among the people and the ticked terms; terms holding a comma are not counted.
export function termCount(people: readonly string[], terms: readonly PrepTerm[]): number {
  const keys = new Set<string>();
  for (const p of people) if (termKey(p) && !p.includes(",")) keys.add(termKey(p));
  for (const t of terms) if (t.ticked && termKey(t.term) && !t.term.includes(",")) keys.add(termKey(t.term));
  return keys.size;
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// The next half hour after `now` with seconds cleared: minutes below 30 become :30, else the next
// full hour.
export function nextHalfHour(now: Date): Date {
  const d = new Date(now.getTime());
  d.setSeconds(0, 0);
  if (d.getMinutes() < 30) d.setMinutes(30);
  else d.setHours(d.getHours() + 1, 0);
  return d;
}

// People typed into the field: split on commas, semicolons, line breaks and tabs, trimmed, without
// the names already present (in any letter case).
export function addPeople(people: readonly string[], typed: string): string[] {
  const out = [...people];
  const keys = new Set(people.map(termKey));
  for (const part of typed.split(/[,;\n\r\t]/)) {
    const name = part.trim();
    if (!name || keys.has(termKey(name))) continue;
    keys.add(termKey(name));
    out.push(name);
  }
  return out;
}

// Who wrote a text, or null when it was the user.
export function authorLabel(by: string | null | undefined): string | null {
  if (!by || by === "user") return null;
  if (by === "claude-code") return "Claude";
  if (by === "codex-mcp-client") return "ChatGPT or Codex";
  return by;
}

// "{n}s ago", "{n} min ago", "{n} h ago", "{n}d ago".
export function ageText(thenMs: number, nowMs: number = Date.now()): string {
  const s = Math.max(0, (nowMs - thenMs) / 1000);
  if (s < 60) return `${Math.round(s)}s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86_400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86_400)}d ago`;
}

const two = (n: number) => String(n).padStart(2, "0");

// The value of a local date-and-time field for a time, and back (null when it cannot be read).
export function toLocalInput(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}
export function fromLocalInput(value: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(value);
  if (!m) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
  return Number.isNaN(d.getTime()) ? null : d.getTime();
}
