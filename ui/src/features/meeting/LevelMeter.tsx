// A horizontal level meter: the fill follows the decibel mapping of a linear peak level.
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
      <div className="level-fill" style={{ width: `${fraction * 100}%` }} />
    </div>
  );
}
