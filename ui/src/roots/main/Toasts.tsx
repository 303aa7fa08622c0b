import { useLayoutEffect, useState, type CSSProperties } from "react";

import { ReportLink } from "./ReportLink";

export interface ToastsProps {
  error: string | null;
  notice: string | null;
  onDismissError(): void;
  onDismissNotice(): void;
  // Changes when the view below changes, so the toast looks again at what it must keep clear of.
  view?: string;
}

// Elements a toast must not cover (an input docked at the bottom of a view) carry this attribute.
export const TOAST_CLEAR_ATTRIBUTE = "data-toast-clear";
const GAP = 12;
const EDGE = 20;

// The toast's distance from the window's bottom: above the highest element it must keep clear of,
// else its usual place.
export function toastBottom(tops: readonly number[], windowHeight: number): number {
  const above = tops.filter((t) => t > 0 && t < windowHeight);
  return above.length === 0 ? EDGE : Math.max(EDGE, windowHeight - Math.min(...above) + GAP);
}

function useClearance(shown: boolean, view: string | undefined): CSSProperties | undefined {
  const [bottom, setBottom] = useState(EDGE);
  useLayoutEffect(() => {
    if (!shown) return;
    const measure = () => {
      const tops = [...document.querySelectorAll(`[${TOAST_CLEAR_ATTRIBUTE}]`)].map((e) => e.getBoundingClientRect().top);
      setBottom(toastBottom(tops, window.innerHeight));
    };
    measure();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    for (const e of document.querySelectorAll(`[${TOAST_CLEAR_ATTRIBUTE}]`)) observer?.observe(e);
    window.addEventListener("resize", measure);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [shown, view]);
  return bottom === EDGE ? undefined : { bottom };
}

// One toast at a time, the error first.
export function Toasts({ error, notice, onDismissError, onDismissNotice, view }: ToastsProps) {
  const style = useClearance(error !== null || notice !== null, view);
  if (error !== null) {
    return (
      <div className="toast toast-error" role="alert" data-testid="error-toast" style={style}>
        <div className="toast-text">{error}</div>
        <div className="toast-actions">
          <ReportLink context="Library" error={error} />
          <button type="button" className="link-button" onClick={onDismissError}>
            Dismiss
          </button>
        </div>
      </div>
    );
  }
  if (notice !== null) {
    return (
      <div className="toast" role="status" style={style}>
        <div className="toast-text">{notice}</div>
        <button type="button" className="link-button" onClick={onDismissNotice}>
          Dismiss
        </button>
      </div>
    );
  }
  return null;
}
