// Cache keys of the vocabulary and of vocabulary candidates from documents.
export const vocabularyKeys = {
  all: () => ["vocabulary"] as const,
  vocabulary: (scope: string) => ["vocabulary", scope] as const,
  vocabularyGlobal: () => ["vocabulary", "global"] as const,
  vocabularyUnwritable: (terms: readonly string[]) => ["vocabulary", "unwritable", terms] as const,
  vocabularyCandidatesUnwritable: (terms: readonly string[]) => ["vocabulary-candidates", "unwritable", terms] as const,
  vocabularyCandidates: (path: string, language: string | null) => ["vocabulary-candidates", path, language] as const,
};
