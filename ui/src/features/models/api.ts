// Models: the catalogue and downloads, speech-to-text engines and models, and the speaker model.
import { call } from "../../ipc/invoke";

// One catalogue row with its install state, in catalogue order.
export interface ModelCatalogRow {
  spec: {
    id: string;
    label: string;
    filename: string;
    url: string;
    size_bytes: number;
    sha256: string;
    kind: string;
    note: string;
  };
  // `problem`: why a file that is there is not ready. `holds`: the whisper model a ready file is
  // when that is another than its name says (base.en placed as Whisper Small).
  status: { state: "ready" | "missing"; path: string | null; size_bytes: number | null; problem?: string; holds?: string };
  download_bytes: number;
  files: { filename: string; present: boolean }[];
  folder: string;
}

export interface SpeechModelInfo {
  id: string;
  label: string;
  download_bytes: number;
  installed: boolean;
  // As for a catalogue row: the whisper model its file is, when another than its name says.
  holds?: string;
}

// A whisper file of the models folder that transcription does not use: what its header says it is
// (null without a whisper header) and why.
export interface UnusedWhisperFile {
  file_name: string;
  holds: string | null;
  reason: string;
}

export interface SpeechModels {
  engine: string;
  next_job_model: string;
  parakeet: SpeechModelInfo;
  whisper: SpeechModelInfo;
  parakeet_languages: string[];
  parakeet_recommended: boolean;
  unused_whisper_files?: UnusedWhisperFile[];
}

export interface SpeakerModelStatus {
  state: "ready" | "upgrade" | "stand_in" | "missing";
  model_id: string;
  size_bytes: number;
}

// The model's first file, once every file is in place.
export const downloadModel = (request: { model_id: string }) =>
  call<{ model_id: string; path: string; size_bytes: number; sha256: string; wall_ms: number }>("download_model", { request });
export const listModels = () => call<ModelCatalogRow[]>("list_models");
export const getSpeechModels = () => call<SpeechModels>("get_speech_models");
// The main window always sends null: the back end warms the model the next job will use. True when
// the model is loaded at the end.
export const prewarmAsr = (modelId: string | null = null) => call<boolean>("prewarm_asr", { modelId });
// Starts the warm-up and answers at once.
export const prewarmModels = (target: string) => call<null>("prewarm_models", { target });
export const setAsrEngine = (request: { engine: "whisper" | "parakeet" }) => call<null>("set_asr_engine", { request });
export const setDictationPrewarm = (enabled: boolean) => call<null>("set_dictation_prewarm", { enabled });

export const getSpeakerModelStatus = () => call<SpeakerModelStatus>("get_speaker_model_status");
