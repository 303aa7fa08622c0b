// Content search of the library: the hits of `library_search` grouped by job, the labels of a
// hit's line, the spinner's texts over time, and the scope that follows the sidebar.
import type { FolderSelection } from "./logic";
import { UNFILED } from "./logic";

export interface SearchHit {
  segment_id: number;
  job_id: string;
  job_name: string;
  folder_id?: string | null;
  folder_name?: string | null;
  speaker_key?: string;
  speaker_display_name?: string | null;
  start_seconds: number;
  end_seconds?: number;
  text: string;
  semantic_rank?: number | null;
  semantic_similarity?: number | null;
  fts_rank?: number | null;
  score: number;
}

export interface HitGroup {
  jobId: string;
  hits: SearchHit[];
}

// Hits grouped by job, the jobs in the order of their first hit.
export function groupHits(hits: readonly SearchHit[]): HitGroup[] {
  const groups = new Map<string, HitGroup>();
  for (const h of hits) {
    let g = groups.get(h.job_id);
    if (!g) {
      g = { jobId: h.job_id, hits: [] };
      groups.set(h.job_id, g);
    }
    g.hits.push(h);
  }
  return [...groups.values()];
}

const has = (v: number | null | undefined): v is number => typeof v === "number";

// "hybrid" with both ranks, "semantic" or "lexical" with one, null with none.
export function hitMode(h: SearchHit): "hybrid" | "semantic" | "lexical" | null {
  if (has(h.semantic_rank) && has(h.fts_rank)) return "hybrid";
  if (has(h.semantic_rank)) return "semantic";
  if (has(h.fts_rank)) return "lexical";
  return null;
}

export function scoreTooltip(h: SearchHit): string {
  let t = "RRF score";
  if (has(h.semantic_rank)) t += ` · semantic rank ${h.semantic_rank}`;
  if (has(h.fts_rank)) t += ` · fts rank ${h.fts_rank}`;
  return t;
}

export const SIMILARITY_TOOLTIP = "Cosine similarity to the query embedding (1.0 = identical; e5 matches usually 0.4–0.95)";

// "M:SS" of the hit's start, seconds floored.
export function hitTime(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The parts after the job name of a job's first hit; the folder only when searching everything.
export function hitDetails(h: SearchHit, allProjects: boolean): string[] {
  const out: string[] = [];
  if (allProjects && h.folder_name) out.push(h.folder_name);
  if (h.speaker_display_name) out.push(h.speaker_display_name);
  out.push(hitTime(h.start_seconds));
  const mode = hitMode(h);
  if (mode) out.push(mode);
  return out;
}

// The spinner's text after `elapsedMs` of waiting.
export function searchingText(elapsedMs: number): string {
  if (elapsedMs >= 700) return "Ranking matches…";
  if (elapsedMs >= 250) return "Searching transcripts…";
  return "Searching…";
}

// The scope: as picked by hand, else the sidebar's folder (Unfiled and the whole library give all
// projects, null).
export function searchScope(picked: { id: string | null } | null, selection: FolderSelection): string | null {
  if (picked) return picked.id;
  return selection === null || selection === UNFILED ? null : selection;
}
