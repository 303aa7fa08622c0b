// The waveform's arithmetic: which of the bars are visible at a zoom, where each is drawn, and which
// time a click means. The peaks come from the back end (waveform_peaks); the page never decodes
// the media itself.

export const BARS = 400;
export const ZOOMS = [1, 2, 4, 8] as const;

// A fixed decorative placeholder, drawn until the real peaks are known.
export const PLACEHOLDER_PEAKS: readonly number[] = Array.from({ length: BARS }, (_, i) => {
  const v = 0.35 + 0.25 * Math.sin(i * 0.21) * Math.sin(i * 0.047) + 0.15 * Math.sin(i * 1.3 + 1);
  return Math.min(1, Math.max(0.08, v));
});

// One magnitude in 0..1 per bar from the back end's [min, max] pairs; null when the answer is not
// one pair per bar.
export function peaksFromAnswer(answer: unknown, bars = BARS): number[] | null {
  const peaks = (answer as { peaks?: unknown } | null)?.peaks;
  if (!Array.isArray(peaks) || peaks.length !== bars) return null;
  const out: number[] = [];
  for (const p of peaks) {
    if (!Array.isArray(p) || p.length !== 2 || typeof p[0] !== "number" || typeof p[1] !== "number") return null;
    out.push(Math.min(1, Math.max(Math.abs(p[0]), Math.abs(p[1]))));
  }
  return out;
}

export function nextZoom(zoom: number, direction: 1 | -1): number {
  const i = ZOOMS.indexOf(zoom as (typeof ZOOMS)[number]);
  const next = Math.min(ZOOMS.length - 1, Math.max(0, (i < 0 ? 0 : i) + direction));
  return ZOOMS[next];
}

// The bar under a time (0..bars-1).
export function barAt(seconds: number, duration: number, bars = BARS): number {
  if (!(duration > 0) || !Number.isFinite(seconds)) return 0;
  return Math.min(bars - 1, Math.max(0, Math.floor((seconds / duration) * bars)));
}

// The visible window: `size` bars from `first`, with the play position 40 % in where it can be.
export function visibleWindow(seconds: number, duration: number, zoom: number, bars = BARS): { first: number; size: number } {
  const size = bars / zoom;
  const wanted = Math.floor(barAt(seconds, duration, bars) - 0.4 * size);
  return { first: Math.min(bars - size, Math.max(0, wanted)), size };
}

export interface BarBox {
  x: number;
  y: number;
  width: number;
  height: number;
  played: boolean;
}

// Where each visible bar goes in a box of `width` × `height`.
export function barBoxes(peaks: readonly number[], seconds: number, duration: number, zoom: number, width: number, height: number): BarBox[] {
  const bars = peaks.length;
  const { first, size } = visibleWindow(seconds, duration, zoom, bars);
  const w = width / size;
  const gap = Math.max(0.5, 0.18 * w);
  const playedUpTo = duration > 0 ? (seconds / duration) * bars : 0;
  const out: BarBox[] = [];
  for (let i = 0; i < size; i++) {
    const bar = first + i;
    const h = Math.max(2, peaks[bar] * 0.82 * height);
    out.push({ x: i * w + gap / 2, y: (height - h) / 2, width: Math.max(0.5, w - gap), height: h, played: bar < playedUpTo });
  }
  return out;
}

// The x of the play head within the box; null when the play position lies outside the window
// (2 px of tolerance at either edge).
export function playHeadX(seconds: number, duration: number, zoom: number, width: number, bars = BARS): number | null {
  if (!(duration > 0)) return null;
  const { first, size } = visibleWindow(seconds, duration, zoom, bars);
  const x = ((seconds / duration) * bars - first) * (width / size);
  return x >= -2 && x <= width + 2 ? x : null;
}

// The time under a click at `x` within the current window, clamped to [0, duration].
export function seekTimeAt(x: number, width: number, seconds: number, duration: number, zoom: number, bars = BARS): number {
  if (!(duration > 0) || !(width > 0)) return 0;
  const { first, size } = visibleWindow(seconds, duration, zoom, bars);
  const bar = first + (x / width) * size;
  return Math.min(duration, Math.max(0, (bar / bars) * duration));
}
