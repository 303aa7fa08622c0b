// What a change to the dictation settings invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { dictationKeys } from "./keys";

export const afterDictationConfigChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: dictationKeys.dictationHotkeyStatus() });
