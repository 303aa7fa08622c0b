// What a change to the search index invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { searchKeys } from "./keys";

export const afterEmbeddingsChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: searchKeys.embeddingStatusGlobal() });
