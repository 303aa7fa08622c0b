// The library's list arithmetic: which jobs a folder selection and the filters keep, the folder
// counts, sorting, the page list and the texts derived from one job.
import type { Job, JobListItem } from "../jobs/api";
import type { Folder } from "./api";

export const UNFILED = "__unfiled__";
export type FolderSelection = null | typeof UNFILED | string;

export interface Filters {
  text: string;
  status: "all" | "queued" | "running" | "done" | "error" | "cancelled";
  kind: "all" | "audio" | "subtitle" | "document";
  origin: "all" | "meeting" | "batch";
}

export const NO_FILTERS: Filters = { text: "", status: "all", kind: "all", origin: "all" };

export function childrenByParent(folders: readonly Folder[]): Map<string | null, Folder[]> {
  const out = new Map<string | null, Folder[]>();
  for (const f of folders) {
    const list = out.get(f.parent_id) ?? [];
    list.push(f);
    out.set(f.parent_id, list);
  }
  return out;
}

// The folder and every folder below it. A folder already seen is not walked again, so a cycle in
// the parent links ends the walk instead of looping.
export function descendantIds(folderId: string, folders: readonly Folder[]): Set<string> {
  return walkDown(folderId, childrenByParent(folders));
}

function walkDown(folderId: string, children: Map<string | null, Folder[]>): Set<string> {
  const seen = new Set<string>();
  const stack = [folderId];
  while (stack.length > 0) {
    const id = stack.pop()!;
    if (seen.has(id)) continue;
    seen.add(id);
    for (const c of children.get(id) ?? []) stack.push(c.id);
  }
  return seen;
}

export interface FolderCounts {
  all: number;
  unfiled: number;
  byFolder: Map<string, number>;
}

export function folderCounts(items: readonly JobListItem[], folders: readonly Folder[]): FolderCounts {
  const own = new Map<string, number>();
  let unfiled = 0;
  for (const { job } of items) {
    if (job.folder_id == null) unfiled += 1;
    else own.set(job.folder_id, (own.get(job.folder_id) ?? 0) + 1);
  }
  const children = childrenByParent(folders);
  const byFolder = new Map<string, number>();
  for (const f of folders) {
    let n = 0;
    for (const id of walkDown(f.id, children)) n += own.get(id) ?? 0;
    byFolder.set(f.id, n);
  }
  return { all: items.length, unfiled, byFolder };
}

export function inSelection(items: readonly JobListItem[], selection: FolderSelection, folders: readonly Folder[]) {
  if (selection === null) return [...items];
  if (selection === UNFILED) return items.filter((i) => i.job.folder_id == null);
  const ids = descendantIds(selection, folders);
  return items.filter((i) => i.job.folder_id != null && ids.has(i.job.folder_id));
}

// The folder's name and its ancestors' names, from the folder up.
export function folderPathNames(folderId: string | null | undefined, folders: readonly Folder[]): string[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const names: string[] = [];
  const seen = new Set<string>();
  let id = folderId ?? null;
  while (id !== null && !seen.has(id)) {
    seen.add(id);
    const f = byId.get(id);
    if (!f) break;
    names.push(f.name);
    id = f.parent_id;
  }
  return names;
}

export function applyFilters(items: readonly JobListItem[], filters: Filters, folders: readonly Folder[]) {
  const tokens = filters.text.toLowerCase().split(/\s+/).filter((t) => t !== "");
  // Each folder's names up the tree, once per call rather than once per job.
  const pathText = new Map<string, string>();
  const folderText = (id: string | null | undefined) => {
    if (id == null) return "";
    let text = pathText.get(id);
    if (text === undefined) {
      text = folderPathNames(id, folders).join(" ");
      pathText.set(id, text);
    }
    return text;
  };
  return items.filter(({ job }) => {
    if (filters.status !== "all" && job.status !== filters.status) return false;
    if (filters.kind !== "all" && job.source_kind !== filters.kind) return false;
    if (filters.origin !== "all" && job.origin !== filters.origin) return false;
    if (tokens.length === 0) return true;
    const hay = `${job.name} ${job.original_path} ${folderText(job.folder_id)}`.toLowerCase();
    return tokens.every((t) => hay.includes(t));
  });
}

export function activeFilterCount(f: Filters): number {
  return (f.status !== "all" ? 1 : 0) + (f.kind !== "all" ? 1 : 0) + (f.origin !== "all" ? 1 : 0);
}

export type SortKey = "created_at" | "updated_at" | "duration";
export type SortDir = "asc" | "desc";

function sortValue(job: Job, key: SortKey): number {
  if (key === "duration") return typeof job.duration_seconds === "number" ? job.duration_seconds : -1;
  const v = job[key];
  return typeof v === "number" ? v : 0;
}

export function sortJobs(items: readonly JobListItem[], key: SortKey, dir: SortDir): JobListItem[] {
  const sign = dir === "asc" ? 1 : -1;
  return [...items].sort((a, b) => sign * (sortValue(a.job, key) - sortValue(b.job, key)));
}

export const PAGE_SIZE = 10;

export function pageCount(rows: number): number {
  return Math.max(1, Math.ceil(rows / PAGE_SIZE));
}

// Page numbers (1-based) and "…" gaps: every page up to seven, else the first, the pages next to
// the current one (kept between the second and the second-to-last), and the last.
export function pageList(current: number, total: number): (number | "…")[] {
  if (total <= 7) return Array.from({ length: total }, (_, i) => i + 1);
  const from = Math.max(2, current - 1);
  const to = Math.min(total - 1, current + 1);
  const out: (number | "…")[] = [1];
  if (from > 2) out.push("…");
  for (let p = from; p <= to; p++) out.push(p);
  if (to < total - 1) out.push("…");
  out.push(total);
  return out;
}

export function countLine(shown: number, inSelectionCount: number): string {
  if (inSelectionCount === 0) return "Drop files here to add them.";
  const noun = inSelectionCount === 1 ? "session" : "sessions";
  if (shown === inSelectionCount) return `${inSelectionCount} ${noun}`;
  return `${shown} of ${inSelectionCount} ${noun}`;
}

export function libraryTitle(selection: FolderSelection, folders: readonly Folder[]): string {
  if (selection === null) return "Library";
  if (selection === UNFILED) return "Unfiled";
  return folders.find((f) => f.id === selection)?.name ?? "Library";
}

const FORMAT_LABELS: Record<string, string> = {
  "text/srt": "SRT",
  "text/vtt": "VTT",
  "application/pdf": "PDF",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document": "DOCX",
  "text/plain": "TXT",
  "text/markdown": "MD",
};

export interface Badge {
  text: string;
  title: string;
}

export function jobBadge(job: Job): Badge | null {
  if (job.origin === "meeting") return { text: "Meeting", title: "Meeting recording" };
  if (job.source_kind !== "subtitle" && job.source_kind !== "document") return null;
  const subtitle = job.source_kind === "subtitle";
  const label = FORMAT_LABELS[String(job.source_format ?? "")] ?? (subtitle ? "SUB" : "DOC");
  return { text: label, title: `${subtitle ? "Subtitle" : "Document"} (${label})` };
}

export function shownLanguage(job: Job): string {
  const detected = typeof job.detected_language === "string" ? job.detected_language : "";
  if (job.language === "auto" && detected !== "") return detected;
  return typeof job.language === "string" ? job.language : "";
}

export const isOpenable = (item: JobListItem) => item.job.status === "done" || item.segment_count > 0;

// Depth-first by name, each with its path of names joined by " › " and its depth.
export function foldersByPath(folders: readonly Folder[]): { folder: Folder; path: string; depth: number }[] {
  const children = childrenByParent(folders);
  const ids = new Set(folders.map((f) => f.id));
  const out: { folder: Folder; path: string; depth: number }[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, prefix: string, depth: number) => {
    const list = [...(children.get(parent) ?? [])].sort((a, b) => a.name.localeCompare(b.name));
    for (const f of list) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      const path = prefix ? `${prefix} › ${f.name}` : f.name;
      out.push({ folder: f, path, depth });
      walk(f.id, path, depth + 1);
    }
  };
  walk(null, "", 0);
  // Folders whose parent is unknown still appear, at the top.
  for (const f of folders) if (f.parent_id !== null && !ids.has(f.parent_id) && !seen.has(f.id)) {
    seen.add(f.id);
    out.push({ folder: f, path: f.name, depth: 0 });
    walk(f.id, f.name, 1);
  }
  return out;
}
