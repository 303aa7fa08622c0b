// Queries of meeting preps and notes.
import { queryOptions } from "@tanstack/react-query";

import { INF } from "../../query/client";
import { getMeetingNotes, getPrepForJob, getPrepForRecording, listMeetingPreps } from "./api";
import { prepKeys } from "./keys";

export const meetingNotesQuery = (jobId: string, isMeeting: boolean) =>
  queryOptions({ queryKey: prepKeys.meetingNotes(jobId), queryFn: () => getMeetingNotes(jobId), enabled: isMeeting });

export const prepForJobQuery = (jobId: string, isMeeting: boolean) =>
  queryOptions({ queryKey: prepKeys.prepForJob(jobId), queryFn: () => getPrepForJob(jobId), enabled: isMeeting });

export const meetingPrepsQuery = () => queryOptions({ queryKey: prepKeys.meetingPreps(), queryFn: listMeetingPreps });

export const prepForRecordingQuery = (recordingId: string | null) =>
  queryOptions({
    queryKey: prepKeys.prepForRecording(recordingId ?? ""),
    queryFn: () => getPrepForRecording(recordingId ?? ""),
    staleTime: INF,
    enabled: recordingId !== null,
  });
