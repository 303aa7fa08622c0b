// The library's bulk "Find personal data": the result texts of `bulk_run_pii_detection` and the
// progress card fed by the bulk stages of `transcription-event`.
import { BULK_PII_STAGES, type TranscriptionEvent } from "../../ipc/events";

export interface BulkPiiItem {
  job_id: string;
  created: number;
  coded_entities: number;
  error: string | null;
}

export interface BulkPiiResult {
  results: BulkPiiItem[];
  total_created: number;
}

export interface BulkPiiProgress {
  stage: string;
  percent: number;
  jobId: string | null;
}

const failures = (r: BulkPiiResult) => (r.results ?? []).filter((x) => x.error != null && x.error !== "");

// "{total_created} new codes in {n} files." with " {k} failed." and the advice to review.
export function bulkPiiBannerText(r: BulkPiiResult): string {
  const created = r.total_created ?? 0;
  const files = (r.results ?? []).length;
  const failed = failures(r).length;
  let text = `${created} new ${created === 1 ? "code" : "codes"} in ${files} ${files === 1 ? "file" : "files"}.`;
  if (failed > 0) text += ` ${failed} failed.`;
  return `${text} Open each file to review, then export.`;
}

// The error text of a run with failures (the first three named), or null.
export function bulkPiiErrorText(r: BulkPiiResult): string | null {
  const failed = failures(r);
  if (failed.length === 0) return null;
  const named = failed
    .slice(0, 3)
    .map((x) => `${x.job_id}: ${x.error}`)
    .join("; ");
  return `Find personal data: ${failed.length} job(s) failed: ${named}`;
}

// The progress card's state after one event: a final event (100 % or more, no job) ends it.
export function nextBulkPiiProgress(current: BulkPiiProgress | null, ev: TranscriptionEvent): BulkPiiProgress | null {
  if (ev.event !== "progress" || !(BULK_PII_STAGES as readonly string[]).includes(ev.stage)) return current;
  const jobId = ev.job_id ?? null;
  if (ev.percent >= 100 && jobId === null) return null;
  return { stage: ev.stage, percent: ev.percent, jobId: jobId ?? current?.jobId ?? null };
}

export function bulkPiiProgressTitle(stage: string): string {
  return stage === "pii-detect" || stage === "redact-detect" ? "Finding personal data" : "Exporting redacted copies";
}

// The Actions entry: "Find personal data" while some selected job was never searched.
export function bulkPiiActionLabel(running: boolean, neverSearched: boolean): string {
  if (running) return "Finding personal data…";
  return neverSearched ? "Find personal data" : "Find personal data again";
}
