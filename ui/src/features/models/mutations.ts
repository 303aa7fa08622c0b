// What a change to models (a download, a removal) invalidates: every models key.
import type { QueryClient } from "@tanstack/react-query";

import { modelKeys } from "./keys";

export const afterModelsChange = (client: QueryClient) => client.invalidateQueries({ queryKey: modelKeys.models() });
