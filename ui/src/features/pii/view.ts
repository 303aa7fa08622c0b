// What the personal-data tools of an open job show, held for the session per job: whether the
// panel is open (it is by default), whether names or codes are shown, whether playback skips coded
// audio, and the last command failure.
import { useCallback, useMemo, useSyncExternalStore } from "react";

export type PiiViewMode = "originals" | "codes";

export interface PiiViewState {
  panelOpen: boolean;
  view: PiiViewMode;
  skipCodedAudio: boolean;
  error: string | null;
}

const DEFAULT_VIEW: PiiViewState = { panelOpen: true, view: "originals", skipCodedAudio: false, error: null };

const views = new Map<string, PiiViewState>();
const listeners = new Set<() => void>();

export function getPiiView(jobId: string): PiiViewState {
  return views.get(jobId) ?? DEFAULT_VIEW;
}

export function updatePiiView(jobId: string, change: Partial<PiiViewState>) {
  const old = getPiiView(jobId);
  const next = { ...old, ...change };
  if ((Object.keys(next) as (keyof PiiViewState)[]).every((k) => next[k] === old[k])) return;
  views.set(jobId, next);
  for (const fn of listeners) fn();
}

// Back to the defaults for every job (tests).
export function resetPiiViews() {
  views.clear();
  for (const fn of listeners) fn();
}

const subscribe = (fn: () => void) => {
  listeners.add(fn);
  return () => void listeners.delete(fn);
};

export interface PiiView extends PiiViewState {
  setPanelOpen(open: boolean): void;
  setView(view: PiiViewMode): void;
  setSkipCodedAudio(on: boolean): void;
  setError(error: string | null): void;
}

export function usePiiView(jobId: string): PiiView {
  const state = useSyncExternalStore(subscribe, () => getPiiView(jobId));
  const set = useCallback((change: Partial<PiiViewState>) => updatePiiView(jobId, change), [jobId]);
  return useMemo(
    () => ({
      ...state,
      setPanelOpen: (panelOpen: boolean) => set({ panelOpen }),
      setView: (view: PiiViewMode) => set({ view }),
      setSkipCodedAudio: (skipCodedAudio: boolean) => set({ skipCodedAudio }),
      setError: (error: string | null) => set({ error }),
    }),
    [state, set],
  );
}

// Opens the panel and brings an entity's card in the code table into view (the card carries the
// entity's id as `data-entity-id`), waiting a few frames for the panel to draw; the card's first
// button takes the focus.
export function showInCodeTable(jobId: string, entityId: string) {
  updatePiiView(jobId, { panelOpen: true });
  let tries = 0;
  const attempt = () => {
    const card = [...document.querySelectorAll<HTMLElement>(".pii-card[data-entity-id]")].find((el) => el.dataset.entityId === entityId);
    if (card) {
      card.scrollIntoView?.({ block: "center", behavior: "smooth" });
      card.querySelector<HTMLElement>("button")?.focus({ preventScroll: true });
      return;
    }
    if (++tries < 10) requestAnimationFrame(attempt);
  };
  attempt();
}

// Opens the panel at the mentions that wait for a decision (the "Needs your decision" list), waiting a
// few frames for the panel to draw; the list's first button takes the focus.
export function showDecisions(jobId: string) {
  updatePiiView(jobId, { panelOpen: true });
  let tries = 0;
  const attempt = () => {
    const list = document.querySelector<HTMLElement>('.privacy-panel section[aria-label="Needs your decision"]');
    if (list) {
      list.scrollIntoView?.({ block: "start", behavior: "smooth" });
      list.querySelector<HTMLElement>("button")?.focus({ preventScroll: true });
      return;
    }
    if (++tries < 10) requestAnimationFrame(attempt);
  };
  attempt();
}
