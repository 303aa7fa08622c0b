// A horizontal level meter: the fill follows the decibel mapping of a linear peak level.
import { LiveValue, useLiveSelect } from "../capture/liveValue";
import { levelFraction } from "../capture/recordingState";
import "./meeting.css";

export function LevelMeter({ level, tone, label }: { level: number; tone: "rose" | "sky"; label: string }) {
  const fraction = levelFraction(level);
  const percent = Math.round(fraction * 100);
  return (
    <div
      className={`level-meter level-${tone}`}
      role="meter"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      data-fraction={fraction.toFixed(3)}
    >
      <div className="level-fill" style={{ backgroundSize: `${fraction * 100}% 100%` }} />
    </div>
  );
}

export interface Levels {
  mic: number;
  system: number;
}
export const SILENT: Levels = { mic: 0, system: 0 };

// A meter on one channel of the live levels: a new level redraws this meter alone.
export function LiveLevelMeter({ levels, channel, tone, label }: { levels: LiveValue<Levels>; channel: keyof Levels; tone: "rose" | "sky"; label: string }) {
  const level = useLiveSelect(levels, (l) => l[channel]);
  return <LevelMeter level={level} tone={tone} label={label} />;
}
