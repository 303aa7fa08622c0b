// Personal-data detection and the per-job registry of people, places and other entities.
import { call, fill } from "../../ipc/invoke";
import type { BulkPiiResult } from "./bulk";
import type { PiiProfileRecord } from "../llm/sectionsLogic";
import type { PiiState } from "./occurrences";

// The detection profile with the name-detector switch, as stored.
export type PiiProfile = PiiProfileRecord;

export interface UpdatePiiEntityRequest {
  job_id: string;
  entity_id: string;
  status?: string | null;
  label?: string | null;
  canonical?: string | null;
  category?: string | null;
  is_participant?: boolean | null;
}

export interface PiiOccurrenceOverride {
  job_id: string;
  segment_id: number;
  entity_id: string;
  surface_norm: string;
  ordinal: number;
  decision: string;
}

export const bulkRunPiiDetection = (request: { job_ids: string[] }) => call<BulkPiiResult>("bulk_run_pii_detection", { request });
export const getPiiState = (request: { job_id: string }) => call<PiiState>("get_pii_state", { request });
export const runPiiControl = (request: { job_id: string }) => call<PiiState>("run_pii_control", { request });
export const runPiiDetection = (request: { job_id: string }) => call<{ state: PiiState; report: { created?: number } }>("run_pii_detection", { request });

export const addPiiEntity = (request: { job_id: string; category: string; text: string }) =>
  call<PiiState>("add_pii_entity", { request });
export const addPiiVariant = (request: { job_id: string; entity_id: string; text: string }) =>
  call<PiiState>("add_pii_variant", { request });
export const clearPiiRegistry = (request: { job_id: string }) => call<PiiState>("clear_pii_registry", { request });
export const dismissPiiFinding = (request: { job_id: string; index: number }) =>
  call<PiiState>("dismiss_pii_finding", { request });
export const getPiiProfile = () => call<PiiProfile>("get_pii_profile");
export const mergePiiEntities = (request: { job_id: string; from_id: string; into_id: string }) =>
  call<PiiState>("merge_pii_entities", { request });
export const removePiiVariant = (request: { job_id: string; entity_id: string; text: string }) =>
  call<PiiState>("remove_pii_variant", { request });
export const setPiiOccurrenceOverride = (request: PiiOccurrenceOverride) =>
  call<PiiState>("set_pii_occurrence_override", { request });
// Answers the profile as stored (normalised).
export const setPiiProfile = (request: PiiProfile) => call<PiiProfile>("set_pii_profile", { request });
export const splitPiiVariant = (request: { job_id: string; entity_id: string; text: string }) =>
  call<PiiState>("split_pii_variant", { request });
export const updatePiiEntity = (request: UpdatePiiEntityRequest) =>
  call<PiiState>("update_pii_entity", {
    request: fill(request, { status: null, label: null, canonical: null, category: null, is_participant: null }),
  });
