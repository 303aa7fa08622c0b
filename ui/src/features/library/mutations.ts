// What a change to folders invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { libraryKeys } from "./keys";

export const afterFoldersChange = (client: QueryClient) => client.invalidateQueries({ queryKey: libraryKeys.folders() });
