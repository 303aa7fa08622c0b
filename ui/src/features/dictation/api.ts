// Dictation.
import { call } from "../../ipc/invoke";

export interface DictationConfig {
  mode: "tap" | "push_to_talk";
  silence_to_end_ms: number;
  paste_mode: "auto_paste" | "clipboard_only";
  trigger: "fn_key" | "shortcut";
}

export interface HotkeyStatus {
  registered: boolean;
  shortcut_label: string;
  error: string | null;
}

export interface FnKeyStatus {
  listening: boolean;
  used_by_system: boolean;
}

export interface DictationSnapshot {
  phase: string;
  elapsed_ms: number;
  total_speech_ms: number;
  buffer_duration_s: number;
  buffer_full: boolean;
  // The last result while it has not been delivered.
  pending_text: string | null;
}

export const cancelDictation = () => call<null>("cancel_dictation");
// Null when there is no shortcut service or it has no status yet.
export const getDictationHotkeyStatus = () => call<HotkeyStatus | null>("get_dictation_hotkey_status");
export const getFnKeyStatus = () => call<FnKeyStatus>("get_fn_key_status");
export const dictationSnapshot = () => call<DictationSnapshot>("dictation_snapshot");
// "auto_pasted", "clipboard", or "left_on_clipboard" when the paste could not be confirmed.
export const pasteDictationText = (text: string) =>
  call<"auto_pasted" | "clipboard" | "left_on_clipboard">("paste_dictation_text", { text });
export const setDictationConfig = (config: DictationConfig) => call<null>("set_dictation_config", { config });
