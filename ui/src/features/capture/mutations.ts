// What a change to the recording settings invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { captureKeys } from "./keys";

export const afterRecordingFormatChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: captureKeys.meetingRecordingFormat() });
