// Event names shared by the back end and every window, with the payload fields the page reads.
import { call, listen } from "./invoke";
import type { Unlisten } from "./transport";

export const TRANSCRIPTION_EVENT = "transcription-event";
export const MEETING_STATE_CHANGED = "meeting-state-changed";
export const MEETING_RECORDING_INGESTED = "meeting-recording-ingested";
export const RECORDING_PREP_LINKED = "recording-prep-linked";
export const ASSISTANT_MEETING_CHANGED = "assistant-meeting-changed";
export const ASSISTANT_EDITS_CHANGED = "assistant-edits-changed";
export const OPEN_FILES = "open-files";
export const OPEN_JOB_LINK = "open-job-link";
export const PENDING_NOTICES = "pending-notices";
export const OPEN_MEETING_NOTES = "open-meeting-notes";
export const DICTATION_STATE_CHANGED = "dictation-state-changed";
export const DICTATION_LEVEL = "dictation-level";
export const DICTATION_EVENT = "dictation-event";
export const CHAT_STREAM_PREFIX = "llm:chat:";

export const chatStreamEvent = (streamId: string) => `${CHAT_STREAM_PREFIX}${streamId}`;

// Job stages shown with a label; the others belong to the views that start them.
export const JOB_STAGES = ["decode", "vad", "diarize", "chunk", "transcribe", "fusion", "export"] as const;
export const BULK_PII_STAGES = ["pii-detect", "redact-detect", "redact-export"] as const;
export const PII_DETECT_JOB_STAGE = "pii-detect-job";
export const OSTREL_STAGES = ["ostrel-export", "ostrel-import"] as const;

export type TranscriptionEvent =
  | { event: "progress"; job_id?: string | null; stage: string; percent: number }
  | { event: "download_progress"; model_id: string; percent: number }
  | { event: "log"; job_id?: string | null; level: string; message: string }
  | { event: "done" | "cancelled" | "cancelling"; job_id?: string | null }
  | { event: "exported"; job_id?: string | null; path: string }
  | { event: "error"; job_id?: string | null; code: string; message: string }
  | {
      event: "recording_tick";
      recording_id: string;
      elapsed_ms: number;
      mic_level: number;
      system_level: number;
      free_bytes_remaining?: number;
      system_audio_stalled: boolean;
    }
  | { event: "recording_stopped"; recording_id: string; outcome: "stopped" | "cancelled"; output_path?: string; bytes_written?: number }
  | { event: "recording_auto_stopped"; recording_id: string; reason: string };

export interface MeetingStateChanged {
  detected: boolean;
  apps: string[];
}
export interface MeetingRecordingIngested {
  path: string;
  recording_id: string;
  job_id?: string | null;
}
export interface RecordingPrepLinked {
  recording_id: string;
  prep_id: string;
}
export interface AssistantMeetingChanged {
  job_id?: string;
  prep_id?: string;
}
export interface AssistantEditsChanged {
  job_id: string;
}
export interface DictationEventPayload {
  event: string;
  text?: string;
  title?: string;
  message?: string;
}
export type ChatStreamMessage = { kind: "delta"; text: string } | { kind: "done" } | { kind: "error"; message: string };

export interface EventPayloads {
  [TRANSCRIPTION_EVENT]: TranscriptionEvent;
  [MEETING_STATE_CHANGED]: MeetingStateChanged;
  [MEETING_RECORDING_INGESTED]: MeetingRecordingIngested;
  [RECORDING_PREP_LINKED]: RecordingPrepLinked;
  [ASSISTANT_MEETING_CHANGED]: AssistantMeetingChanged;
  [ASSISTANT_EDITS_CHANGED]: AssistantEditsChanged;
  [OPEN_FILES]: null;
  [OPEN_JOB_LINK]: null;
  [PENDING_NOTICES]: null;
  [OPEN_MEETING_NOTES]: null;
  [DICTATION_STATE_CHANGED]: { phase: string };
  [DICTATION_LEVEL]: number;
  [DICTATION_EVENT]: DictationEventPayload;
}

export function onEvent<K extends keyof EventPayloads>(name: K, handler: (payload: EventPayloads[K]) => void): Unlisten {
  return listen<EventPayloads[K]>(name, handler);
}

// Events the page sends to every window (the meeting popup tells the main window about a finished
// recording and asks it to open the notes).
export function emitEvent(name: typeof MEETING_RECORDING_INGESTED, payload: MeetingRecordingIngested): Promise<null>;
export function emitEvent(name: typeof OPEN_MEETING_NOTES): Promise<null>;
export function emitEvent(name: string, payload: unknown = null): Promise<null> {
  return call<null>("plugin:event|emit", { event: name, payload });
}

// Signal then take: the files and links the system hands over, and the notices of work done at
// start-up, wait in a back-end queue and the
// signal carries nothing, so a window that starts late, or misses a signal, loses nothing. The
// listener goes up before the first take; every signal causes one more take, even while an earlier
// take is still running (that one then simply finds the queue empty).
export function signalThenTake<T>(
  signal: typeof OPEN_FILES | typeof OPEN_JOB_LINK | typeof PENDING_NOTICES,
  take: () => Promise<T[]>,
  deliver: (items: T[]) => void,
  onError: (error: unknown) => void,
): Unlisten {
  let live = true;
  const run = () => {
    take().then(
      (items) => {
        if (live && items.length > 0) deliver(items);
      },
      (error) => {
        if (live) onError(error);
      },
    );
  };
  const unlisten = listen(signal, run);
  run();
  return () => {
    live = false;
    unlisten();
  };
}
