// Cache keys of dictation.
export const dictationKeys = {
  dictationHotkeyStatus: () => ["dictation-hotkey-status"] as const,
  fnKeyStatus: () => ["fn-key-status"] as const,
};
