// Cache keys of meeting preps and meeting notes.
export const prepKeys = {
  meetingNotes: (jobId: string) => ["meeting-notes", jobId] as const,
  prepForJob: (jobId: string) => ["prep-for-job", jobId] as const,
  meetingPreps: () => ["meeting-preps"] as const,
  prepForRecording: (recordingId: string) => ["prep-for-recording", recordingId] as const,
};
