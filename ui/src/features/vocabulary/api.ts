// Vocabulary.
import { call, fill } from "../../ipc/invoke";
import type { Candidate, ImportResult, VocabularyRow } from "./viewLogic";

// Only the fields given change; the term is sent only when it was edited.
export interface VocabularyTermUpdate {
  id: number;
  term?: string;
  variants?: string[];
  scope_kind?: string | null;
  scope_id?: string | null;
}

export const deleteVocabularyTerm = (id: number) => call<null>("delete_vocabulary_term", { id });
// The file the view saves: every row, in list order.
export const exportVocabulary = () => call<{ version: 1; rows: VocabularyRow[] }>("export_vocabulary");
export const extractVocabularyCandidates = (path: string, language: string | null = null) =>
  call<{ language: string | null; candidates: Candidate[] }>("extract_vocabulary_candidates", { path, language });
export const importVocabulary = (request: { rows: unknown[] }) => call<ImportResult>("import_vocabulary", { request });
export const importVocabularyCsv = (request: { csv: string }) => call<ImportResult>("import_vocabulary_csv", { request });
export const listVocabulary = (request: { scope_kind?: string | null; scope_id?: string | null } = {}) =>
  call<VocabularyRow[]>("list_vocabulary", { request: fill(request, { scope_kind: null, scope_id: null }) });
export const unwritableVocabularyTerms = (terms: string[]) => call<string[]>("unwritable_vocabulary_terms", { terms });
export const updateVocabularyTerm = (request: VocabularyTermUpdate) => call<null>("update_vocabulary_term", { request });
