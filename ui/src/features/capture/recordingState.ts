// The recording state every window keeps from the back end's recording events, the level meters'
// mapping, the popup's offer countdown and the small texts around a recording.
import type { ActiveRecording } from "./api";

export interface RecordingState {
  active: boolean;
  recordingId: string | null;
  elapsedMs: number;
  // The last recording that stopped: a late tick of it must not bring it back.
  lastStoppedId: string | null;
}

export type RecordingAction =
  | { type: "tick"; recordingId: string; elapsedMs: number }
  | { type: "stopped"; recordingId: string }
  | { type: "reconcile"; recordingId: string | null; elapsedMs: number };

export const NO_RECORDING: RecordingState = { active: false, recordingId: null, elapsedMs: 0, lastStoppedId: null };

export function recordingReducer(state: RecordingState, action: RecordingAction): RecordingState {
  switch (action.type) {
    case "tick":
      if (action.recordingId === state.lastStoppedId) return state;
      return { active: true, recordingId: action.recordingId, elapsedMs: action.elapsedMs, lastStoppedId: state.lastStoppedId };
    case "stopped":
      if (action.recordingId !== state.recordingId) return { ...state, lastStoppedId: action.recordingId };
      return { ...NO_RECORDING, lastStoppedId: action.recordingId };
    case "reconcile":
      if (action.recordingId === null) return { ...NO_RECORDING, lastStoppedId: state.lastStoppedId };
      return { active: true, recordingId: action.recordingId, elapsedMs: action.elapsedMs, lastStoppedId: state.lastStoppedId };
  }
}

// What `get_active_recording` answers, as a reconcile action (null or anything without an id: none runs).
export function reconcileFrom(active: Pick<ActiveRecording, "recording_id" | "elapsed_ms"> | null): RecordingAction {
  if (active && typeof active.recording_id === "string") {
    return { type: "reconcile", recordingId: active.recording_id, elapsedMs: typeof active.elapsed_ms === "number" ? active.elapsed_ms : 0 };
  }
  return { type: "reconcile", recordingId: null, elapsedMs: 0 };
}

// A linear peak level (0..1) as the filled fraction of a meter: -60 dBFS and below is empty,
// 0 dBFS is full, in decibels between.
export function levelFraction(level: unknown): number {
  if (typeof level !== "number" || !Number.isFinite(level) || level <= 0) return 0;
  const f = (20 * Math.log10(Math.max(level, 0.0001)) + 60) / 60;
  return Math.min(1, Math.max(0, f));
}

export const COUNTDOWN_MS = 20000;
export const COUNTDOWN_TICK_MS = 100;

export interface Countdown {
  armed: boolean;
  elapsedMs: number;
}
export const COUNTDOWN_OFF: Countdown = { armed: false, elapsedMs: 0 };
export const armCountdown = (): Countdown => ({ armed: true, elapsedMs: 0 });
export const tickCountdown = (c: Countdown, deltaMs: number): Countdown =>
  c.armed ? { armed: true, elapsedMs: c.elapsedMs + deltaMs } : c;
export const countdownExpired = (c: Countdown) => c.armed && c.elapsedMs >= COUNTDOWN_MS;
export const countdownRemaining = (c: Countdown) => Math.min(1, Math.max(0, 1 - c.elapsedMs / COUNTDOWN_MS));

// Below this many free bytes a recording warns that it will stop soon.
export const LOW_DISK_BYTES = 1000000000;

// Bytes as B, KB, MB, GB or TB in steps of 1024 with one decimal; whole bytes below 1024.
export function freeSpaceText(bytes: number): string {
  if (bytes < 1024) return `${Math.max(0, Math.round(bytes))} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(1)} ${units[u]}`;
}

// M:SS with the minutes not padded, however long the recording runs.
export function minutesClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// A recording's dot dims every other second of its clock: it changes with the ticks, not on every
// frame as an endless animation would.
export const dotDimmed = (elapsedMs: number) => Math.floor(Math.max(0, elapsedMs) / 1000) % 2 === 1;

// A media file this small holds no audio (a bare WAV header) or no video: the stop made no job.
export const nothingRecorded = (path: string, bytes: number) => bytes <= (path.toLowerCase().endsWith(".wav") ? 44 : 2048);
