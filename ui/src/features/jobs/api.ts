// Jobs and queue.
import { call, fill } from "../../ipc/invoke";
import type { JobDetail } from "./detail";

export type JobStatus = "queued" | "running" | "done" | "error" | "cancelled";

// The job record as the back end answers it, every column. Only the first ones are required: a
// view may be handed a job that carries just the columns it reads.
export interface Job {
  id: string;
  name: string;
  status: JobStatus;
  folder_id: string | null;
  source_kind: string;
  origin: "meeting" | "batch";
  original_path: string;
  pipeline_profile_json: string | null;
  local_copy_path?: string | null;
  duration_seconds?: number | null;
  language?: string;
  detected_language?: string | null;
  diarization_enabled?: boolean;
  max_speakers?: number;
  model_id?: string;
  hotwords_json?: string | null;
  power_profile?: string | null;
  stage?: string | null;
  progress_pct?: number | null;
  error_code?: string | null;
  error_message?: string | null;
  created_at?: number;
  updated_at?: number;
  finished_at?: number | null;
  txt_path?: string | null;
  docx_path?: string | null;
  srt_path?: string | null;
  vtt_path?: string | null;
  metadata_json?: string;
  summary_text?: string | null;
  summary_generated_at?: number | null;
  source_format?: string | null;
  redacted_export_path?: string | null;
  redacted_export_at?: number | null;
  redaction_scanned_at?: number | null;
  media_kind?: string;
  enhanced_notes_md?: string | null;
  enhanced_notes_generated_at?: number | null;
  transcript_digest_md?: string | null;
  transcript_digest_hash?: string | null;
  timecode_offset_seconds?: number | null;
  timecode_offset_enabled?: boolean;
  timecode_frame_rate?: number | null;
  timecode_drop_frame?: boolean;
  timecode_source?: string | null;
  paragraph_style?: string;
  enhanced_notes_by?: string | null;
  follow_up?: string | null;
}

export interface JobListItem {
  job: Job;
  segment_count: number;
  speaker_count: number;
  redaction_count: number;
  preview_text: string | null;
}

export interface EnqueueJobRequest {
  path: string;
  model_id?: string | null;
  language: string | null;
  // The terms joined by ", ".
  hotwords: string | null;
  verbatim?: boolean;
  use_vad?: boolean;
  enable_diarization?: boolean;
  max_speakers: number | null;
  parallel?: boolean;
  performance_mode: string | null;
  name: string | null;
  folder_id?: string | null;
  multilingual_languages: string[] | null;
  spoken_language_codes: string[] | null;
  global_vocab_resolved?: boolean;
  origin?: "batch" | "meeting";
  session_id?: string | null;
}

export interface EnqueueDocumentJobRequest {
  path: string;
  folder_id: string | null;
  // Absent: the back end names the job after the file.
  name?: string;
}

// The machine as the back end probes it.
export interface HardwareInfo {
  n_cpus: number;
  n_physical_cpus: number | null;
  n_perf_cores: number | null;
  total_mem_mib: number;
  avail_mem_mib: number;
  cpu_brand: string | null;
  os: string;
  on_ac_power: boolean | null;
  fanless: boolean | null;
  is_laptop: boolean | null;
}

export interface RecommendedProfile {
  profile: string;
  parallel: boolean;
  whisper_threads: number | null;
  diarize_threads: number;
  model_override: string | null;
}

export interface HardwareReport {
  hardware: HardwareInfo;
  recommended_profile: string;
  recommended: RecommendedProfile;
  free_disk_bytes: number;
}

// True when the job was waiting or running; false when no such job has the id.
export const cancelJob = (jobId: string) => call<boolean>("cancel_job", { jobId });
export const deleteJob = (jobId: string) => call<null>("delete_job", { jobId });
export const detectHardware = () => call<HardwareReport>("detect_hardware");
export const enqueueDocumentJob = (request: EnqueueDocumentJobRequest) =>
  call<{ job_id: string }>("enqueue_document_job", { request });
// Answers the new job's id.
export const enqueueJob = (request: EnqueueJobRequest) =>
  call<string>("enqueue_job", {
    request: fill(request, {
      model_id: null,
      verbatim: false,
      use_vad: true,
      enable_diarization: false,
      parallel: true,
      folder_id: null,
      global_vocab_resolved: false,
      origin: "batch",
      session_id: null,
    }),
  });
export const getJob = (jobId: string) => call<JobDetail | null>("get_job", { jobId });
export const listJobs = () => call<JobListItem[]>("list_jobs");
export const probeMediaDurations = (request: { paths: string[] }) =>
  call<{ path: string; duration_s: number | null }[]>("probe_media_durations", { request });
export const renameJob = (jobId: string, name: string) => call<null>("rename_job", { jobId, name });
export const retryJob = (jobId: string) => call<null>("retry_job", { jobId });
export const transcribeAgain = (request: { jobId: string; engine?: "whisper" | "parakeet" | null }) =>
  call<{ job_id: string }>("transcribe_again", { request: fill(request, { engine: null }) });
