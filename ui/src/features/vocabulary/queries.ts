// Queries of the vocabulary: a scope's terms, the global list, terms the engine cannot take, and
// candidates from a document.
import { queryOptions } from "@tanstack/react-query";

import { INF } from "../../query/client";
import { extractVocabularyCandidates, listVocabulary, unwritableVocabularyTerms } from "./api";
import { vocabularyKeys } from "./keys";

export const vocabularyQuery = (scope: string, request: { scope_kind: string | null; scope_id: string | null }) =>
  queryOptions({ queryKey: vocabularyKeys.vocabulary(scope), queryFn: () => listVocabulary(request) });

export const globalVocabularyQuery = () =>
  queryOptions({ queryKey: vocabularyKeys.vocabularyGlobal(), queryFn: () => listVocabulary(), staleTime: 30000 });

export const unwritableTermsQuery = (terms: readonly string[], forCandidates = false) =>
  queryOptions({
    queryKey: forCandidates
      ? vocabularyKeys.vocabularyCandidatesUnwritable(terms)
      : vocabularyKeys.vocabularyUnwritable(terms),
    queryFn: () => unwritableVocabularyTerms([...terms]),
    enabled: terms.length > 0,
  });

export const vocabularyCandidatesQuery = (path: string, language: string | null) =>
  queryOptions({
    queryKey: vocabularyKeys.vocabularyCandidates(path, language),
    queryFn: () => extractVocabularyCandidates(path, language),
    staleTime: INF,
    retry: false,
  });
