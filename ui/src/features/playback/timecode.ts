// A job's timecode settings, timecode text in and out (non-drop and drop-frame), and the time labels
// every part of the transcript uses: the timecode when the job's offset is on, else M:SS or H:MM:SS.
import type { Job } from "../jobs/api";

export type TimecodeSource = "smpte" | "bwf" | "manual" | null;

export interface TimecodeSettings {
  enabled: boolean;
  offsetSeconds: number;
  frameRate: number;
  dropFrame: boolean;
  source: TimecodeSource;
}

export const DEFAULT_FRAME_RATE = 25;

const positiveFinite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;

// The settings as the job record holds them.
export function timecodeSettings(job: Partial<Job> | null | undefined): TimecodeSettings {
  const enabled = job?.timecode_offset_enabled === true;
  const offset = job?.timecode_offset_seconds;
  const source = job?.timecode_source;
  return {
    enabled,
    offsetSeconds: enabled && positiveFinite(offset) ? offset : 0,
    frameRate: positiveFinite(job?.timecode_frame_rate) ? job.timecode_frame_rate : DEFAULT_FRAME_RATE,
    dropFrame: job?.timecode_drop_frame === true,
    source: source === "smpte" || source === "bwf" || source === "manual" ? source : null,
  };
}

export const FRAME_RATES: readonly { label: string; value: number }[] = [
  { label: "23.976", value: 24000 / 1001 },
  { label: "24", value: 24 },
  { label: "25 (PAL)", value: 25 },
  { label: "29.97 (NTSC)", value: 30000 / 1001 },
  { label: "30", value: 30 },
  { label: "50", value: 50 },
  { label: "59.94", value: 60000 / 1001 },
  { label: "60", value: 60 },
];

// The choices of the frame-rate menu: a stored rate that is none of them comes first, "(from file)".
export function frameRateChoices(rate: number): { label: string; value: number }[] {
  const known = FRAME_RATES.some((r) => Math.abs(r.value - rate) < 1e-6);
  return known ? [...FRAME_RATES] : [{ label: `${rate.toFixed(3)} (from file)`, value: rate }, ...FRAME_RATES];
}

const nominal = (rate: number) => Math.max(1, Math.round(rate));

export function dropFrameApplies(rate: number, dropFrame: boolean): boolean {
  const n = nominal(rate);
  return dropFrame && (n === 30 || n === 60);
}

const pad2 = (n: number) => String(n).padStart(2, "0");

// "HH:MM:SS:FF", or "HH:MM:SS;FF" with drop-frame. Hours do not wrap.
export function formatTimecode(seconds: number, rate: number, dropFrame: boolean): string {
  const n = nominal(rate);
  const t = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  // Half up; the small nudge keeps binary fractions such as 3600.5 × 25 = 90012.5 from landing below.
  let f = Math.floor(t * rate + 0.5 + 1e-9);
  const drop = dropFrameApplies(rate, dropFrame);
  if (drop) {
    const d = Math.round(n * 0.066666);
    const perTen = Math.round(rate * 600);
    const perMinute = n * 60 - d;
    const m = f % perTen;
    f += d * 9 * Math.floor(f / perTen);
    if (m > d) f += d * Math.floor((m - d) / perMinute);
  }
  const frames = f % n;
  const total = Math.floor(f / n);
  const h = Math.floor(total / 3600);
  const min = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return `${pad2(h)}:${pad2(min)}:${pad2(s)}${drop ? ";" : ":"}${pad2(frames)}`;
}

const TIMECODE = /^(\d{1,2}):(\d{2}):(\d{2})([:;])(\d{2})$/;

// Seconds from "H:MM:SS:FF" (or ";" before the frames); null when the text is no valid timecode.
export function parseTimecode(text: string, rate: number, dropFrame: boolean): number | null {
  const m = TIMECODE.exec(text.trim());
  if (!m) return null;
  const [h, min, s, ff] = [m[1], m[2], m[3], m[5]].map(Number);
  const n = nominal(rate);
  if (h > 23 || min > 59 || s > 59 || ff >= n) return null;
  let count = (h * 3600 + min * 60 + s) * n + ff;
  if (m[4] === ";" && dropFrameApplies(rate, dropFrame)) {
    const d = Math.round(n * 0.066666);
    const minutes = h * 60 + min;
    count -= d * (minutes - Math.floor(minutes / 10));
  }
  return count / rate;
}

// "M:SS" below an hour of recording, "H:MM:SS" from an hour on; seconds floored, negatives at 0.
export function clockLabel(seconds: number, durationSeconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  if (durationSeconds >= 3600) return `${h}:${pad2(m)}:${pad2(s)}`;
  return `${h * 60 + m}:${pad2(s)}`;
}

// The label of a time in the transcript, the player and the highlights.
export function timeLabel(seconds: number, settings: TimecodeSettings, durationSeconds: number): string {
  if (settings.enabled) return formatTimecode(seconds + settings.offsetSeconds, settings.frameRate, settings.dropFrame);
  return clockLabel(seconds, durationSeconds);
}

export function timeLabeler(settings: TimecodeSettings, durationSeconds: number): (seconds: number) => string {
  return (seconds) => timeLabel(seconds, settings, durationSeconds);
}
