// Queries of library search and the embedding index.
import { queryOptions } from "@tanstack/react-query";

import { embeddingStatus, librarySearch } from "./api";
import { searchKeys } from "./keys";

export const LIBRARY_SEARCH_K = 20;

export const librarySearchQuery = (query: string, folderIds?: readonly string[]) =>
  queryOptions({
    queryKey: searchKeys.librarySearch(query, folderIds),
    queryFn: () =>
      librarySearch({
        query,
        ...(folderIds && folderIds.length > 0 ? { folder_scope: [...folderIds] } : {}),
        k: LIBRARY_SEARCH_K,
      }),
    staleTime: 10000,
    enabled: query.trim() !== "",
  });

export const globalEmbeddingStatusQuery = () =>
  queryOptions({ queryKey: searchKeys.embeddingStatusGlobal(), queryFn: () => embeddingStatus(), staleTime: 10000 });
