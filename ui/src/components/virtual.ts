// Options shared by the virtualised lists. A scroll box that reports no size at all (not laid out
// yet, or a document without layout) is treated as a screenful, so the first rows render at once
// instead of none.
import { observeElementRect, type Virtualizer } from "@tanstack/react-virtual";

const SCREENFUL = { width: 800, height: 600 };

export function observeRectOrScreenful<T extends Element>(instance: Virtualizer<T, Element>, cb: (rect: { width: number; height: number }) => void) {
  return observeElementRect(instance, (rect) => cb(rect.width === 0 && rect.height === 0 ? SCREENFUL : rect));
}
