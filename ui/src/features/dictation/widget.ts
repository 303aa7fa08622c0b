// What the dictation pill shows for the back end's phases, and the rules of its paste routine.

export type WidgetState =
  | { kind: "hidden" }
  | { kind: "starting" | "listening" | "recording" | "inferring" }
  | { kind: "error"; title: string; message: string; needsAccessibility: boolean; retry: boolean }
  // A dictation that went well but left something for the user to do.
  | { kind: "notice"; title: string; message: string };

export const HIDDEN: WidgetState = { kind: "hidden" };

// The same text handed over again within this long is a repeat delivery, not a new result.
export const REPEAT_WINDOW_MS = 800;
export const ERROR_CLOSE_MS = 4000;
export const NOTICE_CLOSE_MS = 2500;

// The state a phase of the dictation sets; an error card stays until it closes, a notice until it
// closes or the next dictation starts.
export function afterPhase(state: WidgetState, phase: unknown): WidgetState {
  if (state.kind === "error") return state;
  if (phase === "starting" || phase === "listening" || phase === "recording" || phase === "inferring") return { kind: phase };
  return state.kind === "notice" ? state : HIDDEN;
}

// The pill's level bar never vanishes while listening.
export const levelWidthPercent = (level: number) => Math.max(6, Math.round((Number.isFinite(level) ? level : 0) * 100));

export const needsAccessibility = (message: string) => /accessibility|trust|denied/i.test(message);

export function pasteFailure(message: string): Extract<WidgetState, { kind: "error" }> {
  const access = needsAccessibility(message);
  return { kind: "error", title: access ? "Grant Accessibility" : "Paste failed", message, needsAccessibility: access, retry: true };
}

// The back end could not confirm that the focused application took the text (a terminal ignores
// Ctrl+V; typed paste does not reach other programs on Wayland): the text waits on the clipboard,
// and Retry may type it again.
export const LEFT_ON_CLIPBOARD = "left_on_clipboard";
export function leftOnClipboard(): Extract<WidgetState, { kind: "error" }> {
  return {
    kind: "error",
    title: "Text on the clipboard",
    message: "The paste could not be confirmed: paste it with Ctrl+V (Ctrl+Shift+V in a terminal).",
    needsAccessibility: false,
    retry: true,
  };
}

// What the paste command answers in clipboard-only mode: the text is on the clipboard, for the user
// to paste where they want it.
export const ON_CLIPBOARD = "clipboard";
export function copiedToClipboard(mac: boolean): Extract<WidgetState, { kind: "notice" }> {
  return { kind: "notice", title: "Copied to clipboard", message: `Paste it with ${mac ? "⌘V" : "Ctrl+V"}` };
}

// Remembers the last text handed to the paste routine, to drop a repeat delivery.
export class PasteGuard {
  private last: { text: string; at: number } | null = null;
  // True when the text should be pasted now (and remembers it).
  admit(text: string, now: number): boolean {
    if (this.last && this.last.text === text && now - this.last.at < REPEAT_WINDOW_MS) return false;
    this.last = { text, at: now };
    return true;
  }
}
