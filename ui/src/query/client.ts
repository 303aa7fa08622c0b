import { QueryClient } from "@tanstack/react-query";

export const DEFAULT_STALE_MS = 5000;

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
