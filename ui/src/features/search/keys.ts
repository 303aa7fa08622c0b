// Cache keys of library search and the embedding index.
export const searchKeys = {
  librarySearch: (query: string, folderIds?: readonly string[]) =>
    ["library-search", query, folderIds && folderIds.length > 0 ? folderIds.join(",") : "all"] as const,
  embeddingStatusGlobal: () => ["embedding-status", "global"] as const,
};
