// What a change to the vocabulary invalidates: every vocabulary key.
import type { QueryClient } from "@tanstack/react-query";

import { vocabularyKeys } from "./keys";

export const afterVocabularyChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: vocabularyKeys.all() });
