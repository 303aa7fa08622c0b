// The player bar at the bottom of an audio job's view: skip back, play or pause, skip forward, the
// waveform with its zoom, the time, the speed and the keyboard-shortcut help.
import { Keyboard, Minus, Pause, Play, Plus, RotateCcw, RotateCw } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";

import { Menu, MenuItem } from "../../components/Menu";
import { isMacPlatform } from "../../prefs";
import type { Playback } from "./playback";
import { playerTooltips, SHORTCUT_NOTE, shortcutRows } from "./shortcuts";
import { Waveform } from "./Waveform";
import { nextZoom, PLACEHOLDER_PEAKS } from "./waveform";

export const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2] as const;

// 1×, 1.25×, 0.5×: trailing zeros dropped.
export const speedLabel = (speed: number) => `${String(Number(speed.toFixed(2)))}×`;

// The element's own duration once it knows it, else the job's.
function useDuration(playback: Playback, hint: number): number {
  const [own, setOwn] = useState<number | null>(null);
  useEffect(() => {
    const el = playback.element;
    const update = () => setOwn(Number.isFinite(el.duration) && el.duration > 0 ? el.duration : null);
    update();
    el.addEventListener("durationchange", update);
    el.addEventListener("loadedmetadata", update);
    return () => {
      el.removeEventListener("durationchange", update);
      el.removeEventListener("loadedmetadata", update);
    };
  }, [playback.element]);
  return own ?? hint;
}

function ShortcutHelp({ isMac }: { isMac: boolean }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  return (
    <span className="shortcut-help" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)}>
      <button
        type="button"
        className="btn btn-ghost btn-icon"
        aria-label="Keyboard shortcuts"
        aria-describedby={open ? id : undefined}
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        onKeyDown={(e) => e.key === "Escape" && setOpen(false)}
      >
        <Keyboard size={15} aria-hidden="true" />
      </button>
      {open ? (
        <div role="tooltip" id={id} className="shortcut-tooltip">
          <div className="shortcut-title">Keyboard shortcuts</div>
          <dl>
            {shortcutRows(isMac).map(([what, keys]) => (
              <div key={what} className="shortcut-row">
                <dt>{what}</dt>
                <dd className="mono">{keys}</dd>
              </div>
            ))}
          </dl>
          <p className="shortcut-note">{SHORTCUT_NOTE}</p>
        </div>
      ) : null}
    </span>
  );
}

export function PlayerBar({
  playback,
  durationHint,
  peaks,
  formatTime,
}: {
  playback: Playback;
  durationHint: number;
  peaks: readonly number[] | null;
  formatTime(seconds: number): string;
}) {
  const isMac = isMacPlatform();
  const tips = playerTooltips(isMac);
  const [zoom, setZoom] = useState(1);
  const [speed, setSpeed] = useState(1);
  const duration = useDuration(playback, durationHint);
  const current = useRef<HTMLSpanElement>(null);

  // The current time is written straight into the page on every update, without a render.
  useEffect(
    () =>
      playback.subscribe((t) => {
        if (current.current) current.current.textContent = formatTime(t);
      }),
    [playback, formatTime],
  );

  const skip = (seconds: number) => playback.seek(Math.min(duration || Infinity, playback.currentTime() + seconds));

  return (
    <div className="player-bar" role="group" aria-label="Player">
      <button type="button" className="btn btn-ghost btn-icon" aria-label="Back 15 seconds" title={tips.back} onClick={() => skip(-15)}>
        <RotateCcw size={15} aria-hidden="true" />
      </button>
      <button
        type="button"
        className="btn btn-icon play-button"
        aria-label={playback.playing ? "Pause" : "Play"}
        title={playback.playing ? tips.pause : tips.play}
        onClick={() => playback.toggle()}
      >
        {playback.playing ? <Pause size={16} aria-hidden="true" /> : <Play size={16} aria-hidden="true" />}
      </button>
      <button type="button" className="btn btn-ghost btn-icon" aria-label="Forward 15 seconds" title={tips.forward} onClick={() => skip(15)}>
        <RotateCw size={15} aria-hidden="true" />
      </button>
      <Waveform peaks={peaks ?? PLACEHOLDER_PEAKS} zoom={zoom} duration={duration} playback={playback} />
      <div className="zoom" role="group" aria-label="Waveform zoom">
        <button
          type="button"
          className="btn btn-ghost btn-icon"
          aria-label="Zoom out"
          title="Zoom out (see more)"
          disabled={zoom === 1}
          onClick={() => setZoom(nextZoom(zoom, -1))}
        >
          <Minus size={14} aria-hidden="true" />
        </button>
        <span className="zoom-factor mono">{zoom}×</span>
        <button
          type="button"
          className="btn btn-ghost btn-icon"
          aria-label="Zoom in"
          title="Zoom in (see less)"
          disabled={zoom === 8}
          onClick={() => setZoom(nextZoom(zoom, 1))}
        >
          <Plus size={14} aria-hidden="true" />
        </button>
      </div>
      <span className="player-time mono" data-testid="player-time">
        <span ref={current}>{formatTime(playback.currentTime())}</span> / {formatTime(duration)}
      </span>
      <Menu
        trigger={
          <button type="button" className="btn btn-ghost speed-button mono" aria-label={`Playback speed ${speedLabel(speed)}`}>
            {speedLabel(speed)}
          </button>
        }
      >
        {SPEEDS.map((s) => (
          <MenuItem
            key={s}
            checked={s === speed}
            onSelect={() => {
              setSpeed(s);
              playback.setRate(s);
            }}
          >
            {speedLabel(s)}
          </MenuItem>
        ))}
      </Menu>
      <ShortcutHelp isMac={isMac} />
    </div>
  );
}
