// The playback keys of the transcript view and the texts that explain them. Command on macOS,
// Control elsewhere; plain Space and the arrows only when focus is in no editable field.

export type PlaybackAction = { kind: "toggle" } | { kind: "skip"; seconds: number };

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// The action of a key press; null when the key is not a playback key in this place.
export function playbackAction(e: KeyLike, isMac: boolean, inEditableField: boolean): PlaybackAction | null {
  const mod = isMac ? e.metaKey : e.ctrlKey;
  if (mod && !e.altKey) {
    switch (e.key.toLowerCase()) {
      case "k":
        return e.shiftKey ? null : { kind: "toggle" };
      case "j":
        return { kind: "skip", seconds: e.shiftKey ? -10 : -5 };
      case "l":
        return { kind: "skip", seconds: e.shiftKey ? 10 : 5 };
      default:
        return null;
    }
  }
  if (inEditableField || e.metaKey || e.ctrlKey || e.altKey) return null;
  if (e.key === " " && !e.shiftKey) return { kind: "toggle" };
  if (e.key === "ArrowLeft") return { kind: "skip", seconds: e.shiftKey ? -10 : -3 };
  if (e.key === "ArrowRight") return { kind: "skip", seconds: e.shiftKey ? 10 : 3 };
  return null;
}

// A focused control that Space itself presses: plain Space is left to it, so pressing the play
// button (or any other) with the keyboard does what it says, once.
export function isSpaceControl(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest("button, a[href], summary, [role='button'], [role='menuitem'], [role='switch'], [role='checkbox'], [role='radio'], [role='tab'], input") !== null;
}

// Text fields, selection lists and editable content count; content marked aria-readonly does not.
export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const el = target.closest("input, textarea, select, [contenteditable]:not([contenteditable='false']), [role='textbox'], [role='listbox'], [role='combobox']");
  if (!el) return false;
  if (el.getAttribute("aria-readonly") === "true") return false;
  if (el instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "range", "submit", "reset", "color", "file", "image"].includes(el.type);
  }
  return true;
}

export interface KeyLabels {
  mod: string;
  shift: string;
  join(...parts: string[]): string;
}

export function keyLabels(isMac: boolean): KeyLabels {
  return isMac
    ? { mod: "⌘", shift: "⇧", join: (...parts) => parts.join("") }
    : { mod: "Ctrl", shift: "Shift", join: (...parts) => parts.join("+") };
}

export function playerTooltips(isMac: boolean) {
  const k = keyLabels(isMac);
  return {
    back: `Back 15s  ·  ${k.join(k.mod, "J")} −5s  ·  ${k.join(k.mod, k.shift, "J")} −10s`,
    play: `Play  ·  ${k.join(k.mod, "K")}  ·  Space`,
    pause: `Pause  ·  ${k.join(k.mod, "K")}  ·  Space`,
    forward: `Forward 15s  ·  ${k.join(k.mod, "L")} +5s  ·  ${k.join(k.mod, k.shift, "L")} +10s`,
  };
}

// The rows of the keyboard-shortcut help: what, and its keys (alternatives joined by "or").
export function shortcutRows(isMac: boolean): [string, string][] {
  const k = keyLabels(isMac);
  return [
    ["Play / pause", `${k.join(k.mod, "K")} or Space`],
    ["Rewind 5s", k.join(k.mod, "J")],
    ["Forward 5s", k.join(k.mod, "L")],
    ["Rewind 10s", k.join(k.mod, k.shift, "J")],
    ["Forward 10s", k.join(k.mod, k.shift, "L")],
    ["Skip 3s / 10s", `← / → or ${k.shift} ← / →`],
    ["Save now", k.join(k.mod, "S")],
    ["Find & replace", k.join(k.mod, "F")],
    ["Next / previous spot to check", isMac ? "⌥↓ / ⌥↑" : "Alt+↓ / Alt+↑"],
    ["Mark spot correct", isMac ? "⌥↩" : "Alt+Enter"],
  ];
}

export const SHORTCUT_NOTE = "Plain Space / ← → only when focus is outside the transcript.";
