// Transcript analysis, summaries and translation.
import { call, fill } from "../../ipc/invoke";
import { markedEdit } from "../search/sweep";
import type { Correction, PendingAnalysis, SpeakerLabel, SpeakerSnap } from "./suggestions";

export interface AnalyzeSettings {
  auto_short_jobs: boolean;
  auto_long_jobs: boolean;
  vocab_extraction: boolean;
  speaker_auto_labeling: boolean;
  auto_add_corrections_to_vocab: boolean;
}

// The stored settings: the five switches and what the analysis reads beside them.
export interface AnalyzeSettingsRecord extends AnalyzeSettings {
  remote_consent: Record<string, boolean>;
  min_vocab_confidence: number;
  min_speaker_confidence: number;
}

export interface AnalysisOutcome {
  corrections: Correction[];
  speaker_labels: SpeakerLabel[];
  text_snapshot_hash: string;
  speakers_snapshot: SpeakerSnap[];
}

export type PendingAnalysisRecord = PendingAnalysis & { job_id: string; dismissed_originals: string[] };

export interface StoredTranslation {
  segment_id: number;
  target_lang: string;
  text: string;
  edited: boolean;
  edit_version: number;
  created_at: number;
  updated_at: number;
}

export const acceptCorrection = (request: {
  job_id: string;
  original: string;
  correction: string;
  add_to_vocab?: boolean;
}) => markedEdit(request.job_id, call<{ segments_modified: number; vocabulary_id: number | null }>("accept_correction", { request: fill(request, { add_to_vocab: false }) }));
export const acceptSpeakerLabel = (request: { job_id: string; speaker_key: string; proposed_name: string }) =>
  call<null>("accept_speaker_label", { request });
export const analyzeTranscript = (request: { job_id: string; vocab?: boolean; speakers?: boolean; remote_consent_once?: string }) =>
  call<AnalysisOutcome>("analyze_transcript", { request: fill(request, { vocab: true, speakers: true }) });
export const cancelAnalysis = (jobId: string) => call<null>("cancel_analysis", { jobId });
export const deleteTranslation = (request: { job_id: string; target_lang: string }) =>
  call<null>("delete_translation", { request });
export const dismissCorrection = (request: { job_id: string; original: string }) =>
  call<null>("dismiss_correction", { request });
export const dismissSpeakerLabel = (request: { job_id: string; speaker_key: string }) =>
  call<null>("dismiss_speaker_label", { request });
export const getAnalyzeSettings = () => call<AnalyzeSettingsRecord>("get_analyze_settings");
export const getPendingAnalysis = (jobId: string) => call<PendingAnalysisRecord | null>("get_pending_analysis", { jobId });
export const listTranslations = (request: { job_id: string; target_lang: string }) =>
  call<StoredTranslation[]>("list_translations", { request });
// Answers the settings as stored.
export const setAnalyzeSettings = (request: AnalyzeSettings) => call<AnalyzeSettingsRecord>("set_analyze_settings", { request });
export const setRemoteConsent = (request: { provider_id: string; granted: boolean }) =>
  call<null>("set_remote_consent", { request });
export const summarizeJob = (request: { job_id: string; remote_consent_once?: string }) => call<{ summary: string; generated_at_ms: number; elapsed_ms: number }>("summarize_job", { request });
export const translateJob = (request: { job_id: string; target_lang: string; remote_consent_once?: string }) =>
  call<{ target_lang: string; segments_translated: number; elapsed_ms: number }>("translate_job", { request });
export const updateSegmentTranslation = (request: { segment_id: number; target_lang: string; text: string }) =>
  call<{ edit_version: number }>("update_segment_translation", { request });
