// Live progress of running jobs, held outside React state: a progress event re-renders only the
// rows that show that job, never the library around them. A cancel shows in its row at once,
// before the back end has stopped the job.
import { useCallback, useSyncExternalStore } from "react";

import type { TranscriptionEvent } from "../../ipc/events";
import { BULK_PII_STAGES, OSTREL_STAGES, PII_DETECT_JOB_STAGE } from "../../ipc/events";
import { stageLabel } from "../jobs/format";

export interface LiveProgress {
  percent: number;
  stage: string | null;
  // Cancel was asked for and the job has not ended yet.
  cancelling?: boolean;
}

type Listener = () => void;

// Per-job live progress from `transcription-event`: ordinary stages record percent and label; the
// end of a job drops its entry. Other stages belong to the views that start them. Gives `current`
// itself when nothing changed.
export function nextProgress(
  current: ReadonlyMap<string, LiveProgress>,
  ev: TranscriptionEvent,
): ReadonlyMap<string, LiveProgress> {
  if (ev.event === "progress") {
    const id = ev.job_id;
    if (!id) return current;
    const special = [...BULK_PII_STAGES, PII_DETECT_JOB_STAGE, ...OSTREL_STAGES] as string[];
    if (special.includes(ev.stage)) return current;
    const percent = typeof ev.percent === "number" && Number.isFinite(ev.percent) ? ev.percent : 0;
    const stage = ev.stage ? stageLabel(ev.stage) : null;
    const was = current.get(id);
    if (was && was.percent === percent && was.stage === stage) return current;
    const next = new Map(current);
    next.set(id, { ...was, percent, stage });
    return next;
  }
  if (ev.event === "done" || ev.event === "cancelled" || ev.event === "error" || ev.event === "exported") {
    if (!ev.job_id || !current.has(ev.job_id)) return current;
    const next = new Map(current);
    next.delete(ev.job_id);
    return next;
  }
  return current;
}

export class ProgressStore {
  private entries: ReadonlyMap<string, LiveProgress> = new Map();
  private readonly listeners = new Map<string, Set<Listener>>();

  get(jobId: string): LiveProgress | undefined {
    return this.entries.get(jobId);
  }

  subscribe(jobId: string, listener: Listener): () => void {
    let set = this.listeners.get(jobId);
    if (!set) {
      set = new Set();
      this.listeners.set(jobId, set);
    }
    set.add(listener);
    return () => {
      set!.delete(listener);
      if (set!.size === 0) this.listeners.delete(jobId);
    };
  }

  // Applies one transcription event; only the job it names hears about a change.
  apply(ev: TranscriptionEvent): void {
    const jobId = (ev as { job_id?: string | null }).job_id;
    if (!jobId) return;
    if ((ev as { event: string }).event === "cancelling") {
      this.markCancelling(jobId);
      return;
    }
    const next = nextProgress(this.entries, ev);
    if (next === this.entries) return;
    this.entries = next;
    this.notify(jobId);
  }

  markCancelling(jobId: string): void {
    const before = this.entries.get(jobId);
    if (before?.cancelling) return;
    this.entries = withEntry(this.entries, jobId, { percent: before?.percent ?? 0, stage: before?.stage ?? null, cancelling: true });
    this.notify(jobId);
  }

  forget(jobId: string): void {
    if (!this.entries.has(jobId)) return;
    const next = new Map(this.entries);
    next.delete(jobId);
    this.entries = next;
    this.notify(jobId);
  }

  private notify(jobId: string) {
    for (const l of [...(this.listeners.get(jobId) ?? [])]) l();
  }
}

function withEntry(map: ReadonlyMap<string, LiveProgress>, jobId: string, entry: LiveProgress) {
  const next = new Map(map);
  next.set(jobId, entry);
  return next;
}

export function useLiveProgress(store: ProgressStore, jobId: string): LiveProgress | undefined {
  const subscribe = useCallback((l: Listener) => store.subscribe(jobId, l), [store, jobId]);
  return useSyncExternalStore(subscribe, () => store.get(jobId));
}
