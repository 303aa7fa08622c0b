// Rules and texts of the personal-data, name-detector and search-index settings.
import { modelMb } from "../models/size";

export type PiiPolicy = "participants" | "natural_persons" | "all_persons";

export interface PiiCategory {
  category: string;
  enabled: boolean;
  prefix: string;
}

export interface PiiProfileRecord {
  profile: { policy: PiiPolicy; categories: PiiCategory[] };
  llm_enabled: boolean;
}

export const POLICY_CHOICES: { policy: PiiPolicy; label: string; hint: string }[] = [
  { policy: "participants", label: "Only participants", hint: "People who speak in the recording." },
  { policy: "natural_persons", label: "All private individuals", hint: "Everyone named, except known public figures." },
  { policy: "all_persons", label: "Everyone named", hint: "Public figures too." },
];

export const CATEGORY_LABELS: Record<string, string> = {
  PERSON: "People",
  ORG: "Organizations",
  LOCATION: "Places and addresses",
  EMAIL: "Email addresses",
  PHONE: "Phone numbers",
  ID: "ID and passport numbers",
  ACCOUNT: "Bank accounts and cards",
  DATE: "Dates tied to a person",
  ROLE: "Job titles",
  AGE: "Ages",
  OTHER: "Other identifiers",
};

// 1 to 8 characters, each a letter or digit of any script, "_" or "-".
export function validPrefix(prefix: string): boolean {
  return /^[\p{L}\p{N}_-]{1,8}$/u.test(prefix);
}

export interface CatalogRow {
  spec: { id: string; size_bytes?: number | null };
  status: { state: string };
}

export const DETECTOR_MODELS = ["eu-pii-ner", "eu-pii-tokenizer"] as const;

export interface DetectorCard {
  state: "error" | "downloading" | "ready" | "missing";
  sizeMb: number;
  // The first model that is not ready yet, in the order of DETECTOR_MODELS.
  nextMissing: string | null;
}

// Null (no card) when the catalogue has no name-detector model.
export function detectorCard(rows: readonly CatalogRow[], downloading: boolean, failed: boolean): DetectorCard | null {
  const byId = new Map(rows.map((r) => [r.spec.id, r]));
  if (!byId.has("eu-pii-ner")) return null;
  const present = DETECTOR_MODELS.map((id) => byId.get(id));
  const bytes = present.reduce((n, r) => n + (r?.spec.size_bytes ?? 0), 0);
  const nextMissing = DETECTOR_MODELS.find((id) => byId.get(id)?.status.state !== "ready") ?? null;
  const state = failed ? "error" : downloading ? "downloading" : nextMissing === null ? "ready" : "missing";
  return { state, sizeMb: modelMb(bytes), nextMissing };
}

export function pendingText(count: number | null): string {
  if (count === null) return "Counting…";
  if (count === 0) return "Up to date";
  return `${count.toLocaleString("en-US")} ${count === 1 ? "segment" : "segments"} pending`;
}

export function indexRunText(r: { segments_indexed: number; jobs_visited: number; elapsed_ms: number }): string {
  const segments = `${r.segments_indexed} ${r.segments_indexed === 1 ? "segment" : "segments"}`;
  const jobs = `${r.jobs_visited} ${r.jobs_visited === 1 ? "job" : "jobs"}`;
  return `Last run: indexed ${segments} across ${jobs} in ${(r.elapsed_ms / 1000).toFixed(1)} s.`;
}
