// Transcript editing, speakers, highlights, paragraphs, timecode and playback media.
import { call, fill } from "../../ipc/invoke";
import { markedEdit } from "../search/sweep";

export interface HighlightSpan {
  id: number;
  start_char: number;
  end_char: number;
}

export interface AddHighlightRequest {
  job_id: string;
  segment_id: number;
  start_char: number;
  end_char: number;
  color: string;
  note?: string | null;
}

export interface DeleteAcrossSegmentsRequest {
  job_id: string;
  head_id: number;
  removed_ids: number[];
  merged_text: string;
  merged_words_json: string;
  merged_end_seconds: number;
  // The versions the sender last saw: a segment changed since is not written.
  expected_edit_version?: number;
  expected_removed_edit_versions?: number[];
}

export interface MergeSegmentsRequest {
  job_id: string;
  left_id: number;
  right_id: number;
  merged_text: string;
  merged_words_json: string;
  merged_end_seconds: number;
  left_text_len: number;
  joiner_len: number;
  expected_edit_version?: number;
  expected_right_edit_version?: number;
}

export interface SplitSegmentRequest {
  job_id: string;
  left_id: number;
  left_text: string;
  left_words_json: string;
  left_end_seconds: number;
  right_text: string;
  right_words_json: string;
  right_start_seconds: number;
  right_end_seconds: number;
  right_speaker_key: string | null;
  expected_edit_version?: number;
}

export interface UpdateSegmentRequest {
  job_id: string;
  segment_id: number;
  text: string;
  words_json: string;
  highlights: HighlightSpan[];
  expected_edit_version?: number;
}

// This record declares camelCase fields, unlike most.
export interface UpdateProjectTimecodeRequest {
  jobId: string;
  enabled: boolean;
  offsetSeconds: number;
  frameRate?: number | null;
  dropFrame?: boolean | null;
}

// "sentence", "balanced" or "speaker"; the back end reads any other name as "balanced".
export type ParagraphStyle = string;

// The segment's version after the write, to send as the expected one next time.
export interface EditVersion {
  edit_version: number;
}

export interface SplitSegmentResult {
  right_id: number;
  left_edit_version: number;
  right_edit_version: number;
}

export const addHighlight = (request: AddHighlightRequest) =>
  call<{ id: number }>("add_highlight", { request: fill(request, { note: null }) });
export const addSpeaker = (request: { job_id: string; speaker_key: string; display_name: string; color?: string | null }) =>
  call<null>("add_speaker", { request: fill(request, { color: null }) });
export const deleteAcrossSegments = (request: DeleteAcrossSegmentsRequest) =>
  markedEdit(request.job_id, call<EditVersion>("delete_across_segments", { request }));
export const deleteHighlight = (request: { highlight_id: number; job_id: string }) =>
  call<null>("delete_highlight", { request });
export const getDefaultParagraphStyle = () => call<ParagraphStyle>("get_default_paragraph_style");
export const mergeSegments = (request: MergeSegmentsRequest) =>
  markedEdit(request.job_id, call<EditVersion>("merge_segments", { request }));
export const mergeSpeakers = (request: { job_id: string; src_speaker_key: string; dst_speaker_key: string }) =>
  call<{ updated_segments: number }>("merge_speakers", { request });
// The media path the player may read; empty when neither the copy nor the original is there.
export const playbackSource = (jobId: string) => call<string>("playback_source", { jobId });
export const pruneOrphanSpeakers = (request: { job_id: string }) => call<{ removed: number }>("prune_orphan_speakers", { request });
export const reformatParagraphs = (request: { job_id: string }) => call<{ segments_before: number; segments_after: number }>("reformat_paragraphs", { request });
export const renameSpeaker = (request: { job_id: string; speaker_key: string; display_name: string }) =>
  call<null>("rename_speaker", { request });
export const setDefaultParagraphStyle = (request: { style: ParagraphStyle }) =>
  call<null>("set_default_paragraph_style", { request });
export const setWordChecked = (request: { job_id: string; start_ms: number; end_ms: number; checked: boolean }) =>
  call<null>("set_word_checked", { request });
export const splitSegment = (request: SplitSegmentRequest) =>
  markedEdit(request.job_id, call<SplitSegmentResult>("split_segment", { request }));
export const updateHighlightColor = (request: { highlight_id: number; job_id: string; color: string }) =>
  call<null>("update_highlight_color", { request });
export const updateHighlightNote = (request: { highlight_id: number; job_id: string; note: string | null }) =>
  call<null>("update_highlight_note", { request });
export const updateParagraphStyle = (request: { jobId: string; style: ParagraphStyle | null }) =>
  call<{ segmentsBefore: number; segmentsAfter: number; appliedToExisting: boolean }>("update_paragraph_style", { request });
export const updateProjectTimecode = (request: UpdateProjectTimecodeRequest) =>
  call<null>("update_project_timecode", { request: fill(request, { frameRate: null, dropFrame: null }) });
export const updateSegment = (request: UpdateSegmentRequest) =>
  markedEdit(request.job_id, call<EditVersion>("update_segment", { request }));
export const updateSegmentSpeaker = (request: {
  job_id: string;
  segment_id: number;
  speaker_key: string | null;
  expected_edit_version?: number;
}) =>
  call<EditVersion>("update_segment_speaker", { request });
