// Meeting preps, meeting notes and note drafts.
import { call } from "../../ipc/invoke";
import type { MeetingPrep, PrepFile, PrepTerm, RankedCandidate, UpcomingPrep } from "./types";

export interface MeetingPrepInput {
  // Absent for a new prep.
  id?: string;
  title: string;
  // Milliseconds since the epoch.
  planned_at: number | null;
  notes_md: string;
  language: string | null;
  folder_id: string | null;
  people: string[];
  vocabulary: PrepTerm[];
  // Only when the new prep starts with a context of its own.
  context_md?: string | null;
}

export const attachPrepFile = (prepId: string, path: string) => call<PrepFile>("attach_prep_file", { prepId, path });
export const deleteMeetingPrep = (prepId: string) => call<null>("delete_meeting_prep", { prepId });
export const detachPrepFile = (prepId: string, path: string) => call<null>("detach_prep_file", { prepId, path });
export const getMeetingNoteDraft = (recordingId: string) => call<string | null>("get_meeting_note_draft", { recordingId });
export const getMeetingNotes = (jobId: string) => call<string | null>("get_meeting_notes", { jobId });
export const getMeetingPrep = (prepId: string) => call<MeetingPrep | null>("get_meeting_prep", { prepId });
export const getPrepForJob = (jobId: string) => call<MeetingPrep | null>("get_prep_for_job", { jobId });
export const getPrepForRecording = (recordingId: string) => call<Omit<MeetingPrep, "files"> | null>("get_prep_for_recording", { recordingId });
export const linkJobToPrep = (jobId: string, prepId: string) => call<null>("link_job_to_prep", { jobId, prepId });
// A null prep unlinks the recording. Answers the recording's draft notes, null when it has none.
export const linkRecordingToPrep = (recordingId: string, prepId: string | null) =>
  call<string | null>("link_recording_to_prep", { recordingId, prepId });
export const listMeetingPreps = () => call<UpcomingPrep[]>("list_meeting_preps");
export const openPrepFile = (prepId: string, path: string) => call<null>("open_prep_file", { prepId, path });
export const prepVocabularyCandidates = (prepId: string, notesMd: string, language: string | null) =>
  call<{ language: string | null; candidates: RankedCandidate[] }>("prep_vocabulary_candidates", { prepId, notesMd, language });
export const saveEnhancedNotes = (jobId: string, contentMd: string) => call<null>("save_enhanced_notes", { jobId, contentMd });
export const saveMeetingContext = (prepId: string, contentMd: string) =>
  call<null>("save_meeting_context", { prepId, contentMd });
export const saveMeetingNoteDraft = (recordingId: string, contentMd: string) =>
  call<null>("save_meeting_note_draft", { recordingId, contentMd });
export const saveMeetingNotes = (jobId: string, contentMd: string) => call<null>("save_meeting_notes", { jobId, contentMd });
export const saveMeetingPrep = (prep: MeetingPrepInput) => call<MeetingPrep>("save_meeting_prep", { prep });
export const setMeetingPopupHeight = (height: number) => call<null>("set_meeting_popup_height", { height });
export const setPrepFileLibraryJob = (prepId: string, path: string, jobId: string | null) =>
  call<null>("set_prep_file_library_job", { prepId, path, jobId });
