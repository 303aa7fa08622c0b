// Keeping the search index of an open transcript current. The edit commands mark their job as
// changed once they succeed; while the transcript is open the view sweeps the job every 60 s, and
// once more when it closes (after its last saves), so that an edited, split or merged paragraph is
// found by its new meaning without waiting for the next start. A sweep runs only for a job with
// edits since the last one; a sweep that fails leaves the mark for the next.
import { useEffect } from "react";

import { indexJobDirty } from "./api";

export const SWEEP_INTERVAL_MS = 60_000;

const changed = new Set<string>();

export function markJobEdited(jobId: string): void {
  changed.add(jobId);
}

// The answer of an edit command, marking its job once it has succeeded.
export function markedEdit<T>(jobId: string, done: Promise<T>): Promise<T> {
  return done.then((r) => {
    markJobEdited(jobId);
    return r;
  });
}

export async function sweepJob(jobId: string): Promise<void> {
  if (!changed.delete(jobId)) return;
  try {
    await indexJobDirty(jobId);
  } catch (e) {
    changed.add(jobId);
    console.warn("[Talvora] re-indexing the edited transcript failed:", e);
  }
}

// The 60-second sweep while `jobId` is open, and one when it closes or another job opens.
export function useIndexSweep(jobId: string, enabled = true): void {
  useEffect(() => {
    if (!enabled) return;
    const timer = setInterval(() => void sweepJob(jobId), SWEEP_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      void sweepJob(jobId);
    };
  }, [jobId, enabled]);
}
