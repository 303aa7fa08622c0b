import { QueryClient } from "@tanstack/react-query";

// The cache is shared by every feature (src/features/<feature>/): each feature names its own keys,
// queries and the invalidation after its changes. A key is an array whose first element names the
// data; invalidating a key invalidates every key that begins with it.

export const DEFAULT_STALE_MS = 5000;
// The stale time of data that only a change of ours alters (the change then invalidates it).
export const INF = Infinity;

// One cache for the main window. A failed query is not retried: the view that owns it shows the
// error and the user decides. Regaining focus refetches nothing; the back end announces changes
// with events instead.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        retry: false,
        refetchOnWindowFocus: false,
        staleTime: DEFAULT_STALE_MS,
      },
    },
  });
}
