// Semantic index and library search.
import { call, fill } from "../../ipc/invoke";

export interface LibrarySearchRequest {
  query: string;
  // Absent searches every folder.
  folder_scope?: string[];
  k?: number;
}

export const embeddingStatus = (request: { job_id?: string | null } = {}) =>
  call("embedding_status", { request: fill(request, { job_id: null }) });
export const indexJobDirty = (jobId: string) => call("index_job_dirty", { jobId });
export const librarySearch = (request: LibrarySearchRequest) =>
  call("library_search", { request: fill(request, { k: 20 }) });
export const retroIndexAll = () => call<{ jobs_visited: number; segments_indexed: number; elapsed_ms: number; skipped_already_fresh: number }>("retro_index_all");
export const setAutoEmbed = (request: { enabled: boolean }) => call("set_auto_embed", { request });
