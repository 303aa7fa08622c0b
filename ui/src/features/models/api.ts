// Models: the catalogue and downloads, speech-to-text engines and models, and the speaker model.
import { call } from "../../ipc/invoke";

export const downloadModel = (request: { model_id: string }) => call("download_model", { request });
export const listModels = () => call("list_models");
export const getSpeechModels = () => call("get_speech_models");
// The main window always sends null: the back end warms the model the next job will use.
export const prewarmAsr = (modelId: string | null = null) => call("prewarm_asr", { modelId });
export const prewarmModels = (target: string) => call("prewarm_models", { target });
export const setAsrEngine = (request: { engine: "whisper" | "parakeet" }) => call("set_asr_engine", { request });
export const setDictationPrewarm = (enabled: boolean) => call("set_dictation_prewarm", { enabled });

export const getSpeakerModelStatus = () => call("get_speaker_model_status");
