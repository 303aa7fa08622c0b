// Queries of dictation: the hotkey's status and the Fn key's.
import { queryOptions } from "@tanstack/react-query";

import { INF } from "../../query/client";
import { getDictationHotkeyStatus, getFnKeyStatus, type FnKeyStatus } from "./api";
import { dictationKeys } from "./keys";

export const FN_KEY_POLL_MS = 2000;

export const dictationHotkeyStatusQuery = () =>
  queryOptions({ queryKey: dictationKeys.dictationHotkeyStatus(), queryFn: getDictationHotkeyStatus, staleTime: INF });

// Polled while the Fn trigger is chosen, until the key is heard and the system leaves it alone.
export function fnKeyPollInterval(data: FnKeyStatus | undefined): number | false {
  return data && data.listening && !data.used_by_system ? false : FN_KEY_POLL_MS;
}

export const fnKeyStatusQuery = (fnTriggerChosen: boolean) =>
  queryOptions({
    queryKey: dictationKeys.fnKeyStatus(),
    queryFn: getFnKeyStatus,
    enabled: fnTriggerChosen,
    refetchInterval: (query) => fnKeyPollInterval(query.state.data),
  });
