// Transcript analysis, summaries and translation.
import { call, fill } from "../../ipc/invoke";
import { markedEdit } from "../search/sweep";

export interface AnalyzeSettings {
  auto_short_jobs: boolean;
  auto_long_jobs: boolean;
  vocab_extraction: boolean;
  speaker_auto_labeling: boolean;
  auto_add_corrections_to_vocab: boolean;
}

export const acceptCorrection = (request: {
  job_id: string;
  original: string;
  correction: string;
  add_to_vocab?: boolean;
}) => markedEdit(request.job_id, call("accept_correction", { request: fill(request, { add_to_vocab: false }) }));
export const acceptSpeakerLabel = (request: { job_id: string; speaker_key: string; proposed_name: string }) =>
  call("accept_speaker_label", { request });
export const analyzeTranscript = (request: { job_id: string; vocab?: boolean; speakers?: boolean; remote_consent_once?: string }) =>
  call("analyze_transcript", { request: fill(request, { vocab: true, speakers: true }) });
export const cancelAnalysis = (jobId: string) => call("cancel_analysis", { jobId });
export const deleteTranslation = (request: { job_id: string; target_lang: string }) =>
  call("delete_translation", { request });
export const dismissCorrection = (request: { job_id: string; original: string }) =>
  call("dismiss_correction", { request });
export const dismissSpeakerLabel = (request: { job_id: string; speaker_key: string }) =>
  call("dismiss_speaker_label", { request });
export const getAnalyzeSettings = () => call<AnalyzeSettings>("get_analyze_settings");
export const getPendingAnalysis = (jobId: string) => call("get_pending_analysis", { jobId });
export const listTranslations = (request: { job_id: string; target_lang: string }) =>
  call("list_translations", { request });
export const setAnalyzeSettings = (request: AnalyzeSettings) => call("set_analyze_settings", { request });
export const setRemoteConsent = (request: { provider_id: string; granted: boolean }) =>
  call("set_remote_consent", { request });
export const summarizeJob = (request: { job_id: string; remote_consent_once?: string }) => call<{ summary: string; generated_at_ms: number; elapsed_ms: number }>("summarize_job", { request });
export const translateJob = (request: { job_id: string; target_lang: string; remote_consent_once?: string }) =>
  call("translate_job", { request });
export const updateSegmentTranslation = (request: { segment_id: number; target_lang: string; text: string }) =>
  call("update_segment_translation", { request });
