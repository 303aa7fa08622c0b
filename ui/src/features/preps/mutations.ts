// What a change to meeting preps invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { prepKeys } from "./keys";

export const afterMeetingPrepsChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: prepKeys.meetingPreps() });
