// Files dragged onto the window from other programs, as the desktop host reports them: enter (with
// the paths), over (position only), drop (paths and position) and leave. Positions are device
// pixels from the page's top-left corner.
import { listen } from "./invoke";
import type { Unlisten } from "./transport";

export const DRAG_ENTER = "talvora://drag-enter";
export const DRAG_OVER = "talvora://drag-over";
export const DRAG_DROP = "talvora://drag-drop";
export const DRAG_LEAVE = "talvora://drag-leave";

export interface DropPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: DropPosition }
  | { type: "over"; position: DropPosition }
  | { type: "drop"; paths: string[]; position: DropPosition }
  | { type: "leave" };

interface RawPayload {
  paths?: unknown;
  position?: { x?: unknown; y?: unknown };
}

function position(p: RawPayload | null): DropPosition {
  const x = Number(p?.position?.x);
  const y = Number(p?.position?.y);
  return { x: Number.isFinite(x) ? x : 0, y: Number.isFinite(y) ? y : 0 };
}

function paths(p: RawPayload | null): string[] {
  return Array.isArray(p?.paths) ? p.paths.filter((x): x is string => typeof x === "string") : [];
}

// Registers for the four events; throws when the transport cannot register listeners.
export function onDragDropEvent(handler: (event: DragDropEvent) => void): Unlisten {
  const off = [
    listen<RawPayload | null>(DRAG_ENTER, (p) => handler({ type: "enter", paths: paths(p), position: position(p) })),
    listen<RawPayload | null>(DRAG_OVER, (p) => handler({ type: "over", position: position(p) })),
    listen<RawPayload | null>(DRAG_DROP, (p) => handler({ type: "drop", paths: paths(p), position: position(p) })),
    listen(DRAG_LEAVE, () => handler({ type: "leave" })),
  ];
  return () => off.forEach((u) => u());
}
