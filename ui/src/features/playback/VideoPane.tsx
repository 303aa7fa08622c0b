// The video of a video job above the transcript, at a height the user drags and the page keeps.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";

import { safeStorage } from "../../prefs/storage";
import type { Playback } from "./playback";

export const VIDEO_HEIGHT_KEY = "talvora.editor.videoHeight";
export const DEFAULT_VIDEO_HEIGHT = 360;
export const MIN_VIDEO_HEIGHT = 160;

const storage = safeStorage(() => window.localStorage);

// Between 160 px and 70 % of the window (160 when the window is smaller than that allows).
export function clampVideoHeight(height: number, windowHeight: number): number {
  const max = Math.max(MIN_VIDEO_HEIGHT, Math.floor(windowHeight * 0.7));
  return Math.min(max, Math.max(MIN_VIDEO_HEIGHT, Number.isFinite(height) ? height : DEFAULT_VIDEO_HEIGHT));
}

export function readVideoHeight(text: string | null): number {
  const n = text === null ? Number.NaN : Number(text);
  return Number.isFinite(n) && n > 0 ? n : DEFAULT_VIDEO_HEIGHT;
}

export function VideoPane({ playback }: { playback: Playback }) {
  const holder = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(() => readVideoHeight(storage.getItem(VIDEO_HEIGHT_KEY)));
  const drag = useRef<{ startY: number; startHeight: number } | null>(null);
  const shown = clampVideoHeight(height, window.innerHeight);

  useEffect(() => {
    const host = playback.videoHost;
    const el = holder.current;
    if (!host || !el) return;
    el.appendChild(host);
    return () => {
      if (host.parentElement === el) el.removeChild(host);
    };
  }, [playback.videoHost]);

  // Written once the height has rested for a quarter of a second.
  useEffect(() => {
    const t = setTimeout(() => storage.setItem(VIDEO_HEIGHT_KEY, String(Math.round(height))), 250);
    return () => clearTimeout(t);
  }, [height]);

  const onDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { startY: e.clientY, startHeight: shown };
    document.body.classList.add("resizing-rows");
  };
  const onMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    setHeight(clampVideoHeight(drag.current.startHeight + e.clientY - drag.current.startY, window.innerHeight));
  };
  const onUp = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    drag.current = null;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
    document.body.classList.remove("resizing-rows");
  };

  return (
    <div className="video-pane">
      <div className="video-holder" ref={holder} style={{ height: shown }} data-testid="video-pane" />
      <div
        role="separator"
        aria-orientation="horizontal"
        aria-label="Resize video pane"
        aria-valuenow={Math.round(shown)}
        aria-valuemin={MIN_VIDEO_HEIGHT}
        title="Drag to resize • double-click to reset"
        tabIndex={0}
        className="video-separator"
        onPointerDown={onDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
        onPointerCancel={onUp}
        onDoubleClick={() => setHeight(DEFAULT_VIDEO_HEIGHT)}
        onKeyDown={(e) => {
          if (e.key === "ArrowUp" || e.key === "ArrowDown") {
            e.preventDefault();
            setHeight(clampVideoHeight(shown + (e.key === "ArrowDown" ? 16 : -16), window.innerHeight));
          }
        }}
      />
    </div>
  );
}
