// The commands that change a job's personal-data state. Each answers the new state, which replaces
// the cached one; a failure leaves the cache as it was and becomes the view's error.
import { useQueryClient } from "@tanstack/react-query";
import { useMemo } from "react";

import { errorText } from "../../ipc/invoke";
import {
  addPiiEntity,
  addPiiVariant,
  clearPiiRegistry,
  dismissPiiFinding,
  mergePiiEntities,
  removePiiVariant,
  runPiiControl,
  setPiiOccurrenceOverride,
  splitPiiVariant,
  updatePiiEntity,
} from "./api";
import { piiKeys } from "./keys";
import type { PiiCategory, PiiDecision, PiiState, PiiStatus } from "./occurrences";
import { updatePiiView } from "./view";
import { afterJobsChange } from "../jobs/mutations";

export interface OverrideChange {
  segment_id: number;
  entity_id: string;
  surface_norm: string;
  ordinal: number;
  decision: PiiDecision;
}

// Fields left out are not changed.
export interface EntityChange {
  status?: PiiStatus | null;
  label?: string | null;
  canonical?: string | null;
  category?: PiiCategory | null;
  is_participant?: boolean | null;
}

export interface PiiActions {
  setOverride(change: OverrideChange): Promise<PiiState | null>;
  updateEntity(entityId: string, change: EntityChange): Promise<PiiState | null>;
  addEntity(category: PiiCategory, text: string): Promise<PiiState | null>;
  mergeEntities(fromId: string, intoId: string): Promise<PiiState | null>;
  splitVariant(entityId: string, text: string): Promise<PiiState | null>;
  addVariant(entityId: string, text: string): Promise<PiiState | null>;
  removeVariant(entityId: string, text: string): Promise<PiiState | null>;
  dismissFinding(index: number): Promise<PiiState | null>;
  clearRegistry(): Promise<PiiState | null>;
  runControl(): Promise<PiiState | null>;
}

export function usePiiActions(jobId: string): PiiActions {
  const client = useQueryClient();
  return useMemo(() => {
    const run = async (send: () => Promise<PiiState>, after?: () => void): Promise<PiiState | null> => {
      updatePiiView(jobId, { error: null });
      try {
        const state = await send();
        client.setQueryData(piiKeys.state(jobId), state);
        after?.();
        return state;
      } catch (e) {
        updatePiiView(jobId, { error: errorText(e) });
        return null;
      }
    };
    const job_id = jobId;
    return {
      setOverride: (c) => run(() => setPiiOccurrenceOverride({ job_id, ...c })),
      updateEntity: (entity_id, c) => run(() => updatePiiEntity({ job_id, entity_id, ...c })),
      addEntity: (category, text) => run(() => addPiiEntity({ job_id, category, text })),
      mergeEntities: (from_id, into_id) => run(() => mergePiiEntities({ job_id, from_id, into_id })),
      splitVariant: (entity_id, text) => run(() => splitPiiVariant({ job_id, entity_id, text })),
      addVariant: (entity_id, text) => run(() => addPiiVariant({ job_id, entity_id, text })),
      removeVariant: (entity_id, text) => run(() => removePiiVariant({ job_id, entity_id, text })),
      dismissFinding: (index) => run(() => dismissPiiFinding({ job_id, index })),
      clearRegistry: () => run(() => clearPiiRegistry({ job_id }), () => void afterJobsChange(client)),
      runControl: () => run(() => runPiiControl({ job_id })),
    };
  }, [client, jobId]);
}
