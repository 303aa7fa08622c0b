// Semantic index and library search.
import { call, fill } from "../../ipc/invoke";

export interface LibrarySearchRequest {
  query: string;
  // Absent searches every folder.
  folder_scope?: string[];
  k?: number;
}

export interface LibrarySearchHit {
  segment_id: number;
  job_id: string;
  job_name: string;
  folder_id: string | null;
  folder_name: string | null;
  speaker_key: string;
  speaker_display_name: string | null;
  start_seconds: number;
  end_seconds: number;
  text: string;
  source_kind: string;
  page: number | null;
  semantic_rank: number | null;
  semantic_similarity: number | null;
  fts_rank: number | null;
  score: number;
}

export interface IndexStats {
  jobs_visited: number;
  segments_indexed: number;
  elapsed_ms: number;
  skipped_already_fresh: number;
}

export interface EmbeddingStatus {
  dirty_segments_total: number;
  // Null when no job was named.
  dirty_segments_for_job: number | null;
  auto_embed: boolean;
  model_version: string;
}

export const embeddingStatus = (request: { job_id?: string | null } = {}) =>
  call<EmbeddingStatus>("embedding_status", { request: fill(request, { job_id: null }) });
export const indexJobDirty = (jobId: string) => call<IndexStats>("index_job_dirty", { jobId });
export const librarySearch = (request: LibrarySearchRequest) =>
  call<LibrarySearchHit[]>("library_search", { request: fill(request, { k: 20 }) });
export const retroIndexAll = () => call<IndexStats>("retro_index_all");
export const setAutoEmbed = (request: { enabled: boolean }) => call<null>("set_auto_embed", { request });
