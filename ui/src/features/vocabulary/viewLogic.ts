// The vocabulary view's pure parts: row filtering, labels, the import dialog's parsing of typed
// terms, CSV first cells and JSON rows, and the words a dictionary gains.
import type { HotwordDictionary } from "../../prefs";

export type TermKind = "proper_noun" | "jargon" | "acronym" | "typo_correction";
export type ScopeKind = "global" | "folder" | "job";
export type ScopeFilter = "all" | ScopeKind;

export interface VocabularyRow {
  id: number;
  term: string;
  kind: TermKind;
  scope_kind: ScopeKind;
  scope_id: string | null;
  variants: string[];
  added_at: number;
  added_from_job_id: string | null;
}

export interface ImportResult {
  inserted: number;
  merged: number;
  skipped: number;
  errors: string[];
}

export interface Candidate {
  term: string;
  kind: "name" | "acronym" | "word";
  count: number;
}

export const KIND_LABELS: Record<TermKind, string> = {
  proper_noun: "Proper noun",
  jargon: "Jargon",
  acronym: "Acronym",
  typo_correction: "Typo correction",
};

export const CANDIDATE_KIND_LABELS: Record<Candidate["kind"], string> = {
  name: "Name",
  acronym: "Acronym",
  word: "Uncommon word",
};

export const UNWRITABLE_NOTICE = "Vizudavo Vurer can't write a character in this term, so it skips the term. Whisper uses it.";

export const DOCUMENT_EXTENSIONS = ["txt", "md", "markdown", "pdf", "docx", "srt", "vtt"];

export const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

export function rowMatches(row: VocabularyRow, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === "") return true;
  return row.term.toLowerCase().includes(needle) || row.variants.some((v) => v.toLowerCase().includes(needle));
}

export function filterRows(rows: readonly VocabularyRow[], scope: ScopeFilter, search: string): VocabularyRow[] {
  return rows.filter((r) => (scope === "all" || r.scope_kind === scope) && rowMatches(r, search));
}

export function scopeLabel(row: VocabularyRow, folders: readonly { id: string; name: string }[]): string {
  if (row.scope_kind === "global") return "Global";
  if (row.scope_kind === "job") return "Job (one job)";
  const folder = folders.find((f) => f.id === row.scope_id);
  return `Folder: ${folder ? folder.name : "(deleted folder)"}`;
}

// The words of a dictionary that contain the search text; all of them without a search.
export function matchingWords(dict: HotwordDictionary, search: string): string[] {
  const needle = search.trim().toLowerCase();
  return needle === "" ? dict.words : dict.words.filter((w) => w.toLowerCase().includes(needle));
}

function dedupCaseless(words: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const w of words) {
    const k = w.toLowerCase();
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(w);
  }
  return out;
}

// Typed terms of the import dialog: split on commas, semicolons, line breaks and tabs; the first
// spelling of a word wins over later ones in another letter case.
export function parseTypedTerms(text: string): string[] {
  return dedupCaseless(
    text
      .split(/[,;\n\r\t]/)
      .map((t) => t.trim())
      .filter((t) => t !== ""),
  );
}

// The add row of a dictionary: commas, line breaks and tabs separate words.
export function splitAddRow(text: string): string[] {
  return text
    .split(/[,\n\r\t]/)
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

// The words of `more` the dictionary lacks, compared without case, in order and each once.
export function newWords(existing: readonly string[], more: readonly string[]): string[] {
  const have = new Set(existing.map((w) => w.toLowerCase()));
  return dedupCaseless(more).filter((w) => !have.has(w.toLowerCase()));
}

// One CSV line's cells: double quotes quote a cell, a doubled quote inside is a quote.
export function csvCells(line: string): string[] {
  const cells: string[] = [];
  let cell = "";
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const ch = line[i];
    if (quoted) {
      if (ch === '"' && line[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (ch === '"') quoted = false;
      else cell += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === ",") {
      cells.push(cell);
      cell = "";
    } else cell += ch;
  }
  cells.push(cell);
  return cells;
}

// The first cell of every non-empty line, without a header line whose first cell is "term".
export function csvTerms(text: string): string[] {
  const lines = text.split(/\r?\n/).filter((l) => l.trim() !== "");
  const firsts = lines.map((l) => csvCells(l)[0].trim());
  if (firsts.length > 0 && firsts[0].toLowerCase() === "term") firsts.shift();
  return firsts.filter((t) => t !== "");
}

export const JSON_SHAPE_ERROR = "JSON must be an array or `{ rows: [...] }`";

// The rows of a JSON import: an array, or an object holding one under `rows`.
export function jsonRows(text: string): unknown[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(JSON_SHAPE_ERROR);
  }
  if (Array.isArray(parsed)) return parsed;
  if (parsed && typeof parsed === "object" && Array.isArray((parsed as { rows?: unknown }).rows))
    return (parsed as { rows: unknown[] }).rows;
  throw new Error(JSON_SHAPE_ERROR);
}

export function jsonRowTerms(rows: readonly unknown[]): string[] {
  return rows
    .map((r) => (r && typeof r === "object" && typeof (r as { term?: unknown }).term === "string" ? (r as { term: string }).term.trim() : ""))
    .filter((t) => t !== "");
}

export function resultLines(r: ImportResult): { summary: string; errors: string[] } {
  const errors = r.errors.slice(0, 8);
  if (r.errors.length > 8) errors.push(`… and ${r.errors.length - 8} more`);
  return { summary: `Inserted ${r.inserted}, merged ${r.merged}, skipped ${r.skipped}.`, errors };
}

// The sorted, de-duplicated union of every term the engine is asked about.
export function unwritableQueryTerms(rows: readonly VocabularyRow[], dicts: readonly HotwordDictionary[]): string[] {
  return [...new Set([...rows.map((r) => r.term), ...dicts.flatMap((d) => d.words)])].sort();
}

export function exportFileName(now: Date): string {
  return `talvora-vocabulary-${now.toISOString().slice(0, 10)}.json`;
}

// Variants typed as one comma-separated field.
export function splitVariants(text: string): string[] {
  return text
    .split(",")
    .map((v) => v.trim())
    .filter((v) => v !== "");
}

// A file's name without its folder and its last extension.
export function baseName(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function isDocumentPath(path: string): boolean {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot >= 0 && DOCUMENT_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}
