// A circular progress indicator: an arc that fills clockwise from the top, the rounded percentage in
// its middle, announced to assistive technology as a progress bar with its value.
import "./ui.css";

const RADIUS = 15;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

export function ProgressRing({ percent, label, size = 40 }: { percent: number; label: string; size?: number }) {
  const value = Math.round(Math.min(100, Math.max(0, Number.isFinite(percent) ? percent : 0)));
  return (
    <span
      className="progress-ring"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
      aria-valuetext={`${value}%`}
      style={{ width: size, height: size }}
    >
      <svg viewBox="0 0 36 36" width={size} height={size} aria-hidden="true" focusable="false">
        <circle className="progress-ring-track" cx="18" cy="18" r={RADIUS} fill="none" strokeWidth="3" />
        <circle
          className="progress-ring-value"
          cx="18"
          cy="18"
          r={RADIUS}
          fill="none"
          strokeWidth="3"
          strokeLinecap="round"
          strokeDasharray={CIRCUMFERENCE}
          strokeDashoffset={CIRCUMFERENCE * (1 - value / 100)}
          transform="rotate(-90 18 18)"
        />
      </svg>
      <span className="progress-ring-text" aria-hidden="true">
        {value}%
      </span>
    </span>
  );
}
