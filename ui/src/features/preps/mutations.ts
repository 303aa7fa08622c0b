// What a change to meeting preps invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { prepKeys } from "./keys";
import { editorKeys } from "../editing/keys";
import { jobKeys } from "../jobs/keys";

export const afterMeetingPrepsChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: prepKeys.meetingPreps() });

export const afterRecordingPrepChange = (client: QueryClient, recordingId: string) =>
  client.invalidateQueries({ queryKey: prepKeys.prepForRecording(recordingId) });
export const afterJobPrepChange = (client: QueryClient, jobId: string) =>
  client.invalidateQueries({ queryKey: prepKeys.prepForJob(jobId) });
export const afterMeetingNotesChange = (client: QueryClient, jobId: string) =>
  client.invalidateQueries({ queryKey: prepKeys.meetingNotes(jobId) });

// The cache entries a change of the job's prep link touches.
export const afterPrepLinked = (client: QueryClient, jobId: string) =>
  Promise.all([
    client.invalidateQueries({ queryKey: prepKeys.prepForJob(jobId) }),
    client.invalidateQueries({ queryKey: editorKeys.editorPrefix(jobId) }),
    client.invalidateQueries({ queryKey: jobKeys.jobs() }),
    client.invalidateQueries({ queryKey: prepKeys.meetingPreps() }),
  ]);
