// The player bar's waveform: the back end's peaks (a placeholder until they arrive) drawn on a
// canvas that follows its box and the device pixel ratio, with the played part darker and a play
// head. A click seeks to the time under the pointer.
import { useEffect, useRef, useState } from "react";

import { barBoxes, playHeadX, seekTimeAt } from "./waveform";
import type { Playback } from "./playback";

function roundedBar(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number) {
  const r = Math.min(w / 2, h / 2, 2);
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
  ctx.fill();
}

export function Waveform({
  peaks,
  zoom,
  duration,
  playback,
}: {
  peaks: readonly number[];
  zoom: number;
  duration: number;
  playback: Playback;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [box, setBox] = useState({ width: 0, height: 0 });
  const time = useRef(0);

  useEffect(() => {
    const el = canvas.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setBox({ width: el.clientWidth, height: el.clientHeight }));
    observer.observe(el);
    setBox({ width: el.clientWidth, height: el.clientHeight });
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext?.("2d");
    if (!el || !ctx || box.width === 0 || box.height === 0) return;
    const draw = (seconds: number) => {
      time.current = seconds;
      const ratio = window.devicePixelRatio || 1;
      el.width = Math.round(box.width * ratio);
      el.height = Math.round(box.height * ratio);
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, box.width, box.height);
      const dark = document.documentElement.classList.contains("dark");
      const played = dark ? "#e5e7eb" : "#1f2937";
      const later = dark ? "#4b5563" : "#d1d5db";
      for (const b of barBoxes(peaks, seconds, duration, zoom, box.width, box.height)) {
        ctx.fillStyle = b.played ? played : later;
        roundedBar(ctx, b.x, b.y, b.width, b.height);
      }
      const head = playHeadX(seconds, duration, zoom, box.width, peaks.length);
      if (head !== null) {
        ctx.fillStyle = dark ? "#60a5fa" : "#2563eb";
        ctx.fillRect(head - 0.75, 0, 1.5, box.height);
      }
    };
    const stop = playback.subscribe(draw);
    // The theme switches by a class on the document element: the bars take its colours at once.
    const theme = typeof MutationObserver === "undefined" ? null : new MutationObserver(() => draw(time.current));
    theme?.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    return () => {
      stop();
      theme?.disconnect();
    };
  }, [playback, peaks, zoom, duration, box]);

  return (
    <canvas
      ref={canvas}
      className="waveform"
      data-testid="waveform"
      aria-hidden="true"
      onClick={(e) => {
        const rect = e.currentTarget.getBoundingClientRect();
        playback.seek(seekTimeAt(e.clientX - rect.left, rect.width, time.current, duration, zoom, peaks.length));
      }}
    />
  );
}
