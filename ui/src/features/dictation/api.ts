// Dictation.
import { call } from "../../ipc/invoke";

export interface DictationConfig {
  mode: "tap" | "push_to_talk";
  silence_to_end_ms: number;
  paste_mode: "auto_paste" | "clipboard_only";
  trigger: "fn_key" | "shortcut";
}

export const cancelDictation = () => call("cancel_dictation");
export const getDictationHotkeyStatus = () => call("get_dictation_hotkey_status");
export const getFnKeyStatus = () => call("get_fn_key_status");
export const dictationSnapshot = () => call("dictation_snapshot");
// "auto_pasted", "clipboard", or "left_on_clipboard" when the paste could not be confirmed.
export const pasteDictationText = (text: string) => call("paste_dictation_text", { text });
export const setDictationConfig = (config: DictationConfig) => call("set_dictation_config", { config });
