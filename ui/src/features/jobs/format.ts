// How times, durations and stages of a job are written on screen.
export const STAGE_LABELS: Record<string, string> = {
  decode: "Decoding audio",
  vad: "Detecting speech",
  diarize: "Identifying speakers",
  chunk: "Preparing chunks",
  transcribe: "Transcribing",
  fusion: "Aligning transcript",
  export: "Writing files",
};

export const stageLabel = (stage: string) => STAGE_LABELS[stage] ?? stage;

const two = (n: number) => String(n).padStart(2, "0");

// "M:SS" from whole seconds; "—" when unknown.
export function minutesSeconds(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "—";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${two(whole % 60)}`;
}

// "M:SS.t" with the tenths truncated.
export function minutesTenths(seconds: number): string {
  const tenths = Math.floor(Math.max(0, seconds) * 10 + 1e-6);
  const whole = Math.floor(tenths / 10);
  return `${Math.floor(whole / 60)}:${two(whole % 60)}.${tenths % 10}`;
}

export const timeRange = (start: number, end: number) => `${minutesTenths(start)}–${minutesTenths(end)}`;

// H:MM:SS from one hour on, else M:SS.
export function elapsedClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  if (h > 0) return `${h}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export function localDateTime(ms: unknown): string {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "—";
  return new Date(ms).toLocaleString();
}

// Speaker labels take their colour from the speaker's position; an unknown key is grey.
export const SPEAKER_PALETTE = ["sky", "rose", "emerald", "amber", "violet", "cyan"] as const;
export function speakerTone(index: number): string {
  return index < 0 ? "grey" : SPEAKER_PALETTE[index % SPEAKER_PALETTE.length];
}
