// A short text that changes with a recording's ticks (a clock), in a monospaced font. Its box is
// sized from the text's length and clips what it holds, so a new text of the same length lays out
// and repaints this box alone: without a box of its own size, the window's engine lays out the flow
// around it again and, painting without compositing, repaints the whole width of the window from
// the text down on every change.
import type { CSSProperties } from "react";

import "./ui.css";

export function TickText({ text, className, minWidth, testId }: { text: string; className?: string; minWidth?: string; testId?: string }) {
  const width = minWidth ? `max(${minWidth}, ${text.length}ch)` : `${text.length}ch`;
  const style: CSSProperties = { width };
  return (
    <span className={className ? `tick-text ${className}` : "tick-text"} style={style} data-testid={testId}>
      {text}
    </span>
  );
}
