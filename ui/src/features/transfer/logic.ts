// The texts of the bundle dialogs: sizes, the media lines of an export, the project rows of a
// bundle, and the summaries of an export and an import.

export interface ExportPreview {
  media_count: number;
  media_bytes: number;
  missing_media: string[];
  suggested_file_name: string;
}

export interface ExportedBundle {
  path: string;
  bytes: number;
  project_count: number;
}

export interface ExportResult {
  bundles: ExportedBundle[];
  warnings: string[];
}

export interface BundleProject {
  job_id: string;
  name: string;
  segment_count: number;
  folder_path: string[];
  has_media: boolean;
  media_bytes: number;
  conflicts: boolean;
  existing_name: string | null;
}

export interface BundleInspection {
  file_name: string;
  bytes: number;
  projects: BundleProject[];
}

export interface ImportResultRow {
  source_job_id: string;
  job_id: string | null;
  name: string;
  status: string;
  error?: string | null;
}

export type ConflictPolicy = "copy" | "replace" | "skip";
export type BundleLayout = "single" | "separate";

export const BUNDLE_EXTENSIONS = ["talvora", "morvane"];
export const DEFAULT_BUNDLE_NAME = "Talvora projects.talvora";

const UNITS = ["KB", "MB", "GB", "TB"];

// Decimal units: whole bytes, one decimal below 10, none from 10 on.
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 MB";
  if (bytes < 1000) return `${Math.round(bytes)} B`;
  let x = bytes / 1000;
  let unit = 0;
  while (x >= 1000 && unit + 1 < UNITS.length) {
    x /= 1000;
    unit += 1;
  }
  // Rounding can carry a value up to the next step ("9.96" is "10.0"): shown without a decimal.
  const one = Math.round(x * 10) / 10;
  return one < 10 ? `${one.toFixed(1)} ${UNITS[unit]}` : `${Math.round(x)} ${UNITS[unit]}`;
}

// The line under "Include source files".
export function mediaLine(includeMedia: boolean, preview: ExportPreview | null): string {
  if (!includeMedia) return "Transcripts only, a few MB.";
  if (preview === null) return "Calculating…";
  if (preview.media_count <= 0) return "No source files found.";
  return `${preview.media_count} source file(s) · about ${formatSize(preview.media_bytes)}`;
}

// The warning about source files that are gone (its heading and its text), or null when none are.
export function missingWarning(missing: readonly string[]): { title: string; text: string } | null {
  if (missing.length === 0) return null;
  const shown = missing.slice(0, 4).join(", ");
  const more = missing.length > 4 ? ` and ${missing.length - 4} more` : "";
  return { title: `${missing.length} source file(s) missing`, text: `${shown}${more}. These export without media.` };
}

export function exportDoneLine(result: ExportResult): string {
  if (result.bundles.length === 0) return "Nothing was written.";
  const total = result.bundles.reduce((sum, b) => sum + (b.bytes > 0 ? b.bytes : 0), 0);
  return `Wrote ${result.bundles.length} bundle(s) · ${formatSize(total)}`;
}

export function bundleSubtitle(inspection: BundleInspection | null): string {
  if (inspection === null) return "Reading bundle…";
  return `${inspection.file_name} · ${inspection.projects.length} project(s) · ${formatSize(inspection.bytes)}`;
}

// The second line of a project row.
export function projectDetails(p: BundleProject): string {
  const folder = p.folder_path.length > 0 ? p.folder_path.join(" / ") : "Unfiled";
  const media = p.has_media ? ` · media ${formatSize(p.media_bytes)}` : " · no media";
  return `${p.segment_count} segment(s) · ${folder}${media}`;
}

export interface ImportChoices {
  ticked: ReadonlySet<string>;
  restoreMedia: boolean;
}

// What the ticked projects of a bundle add up to.
export function tickedFacts(projects: readonly BundleProject[], { ticked, restoreMedia }: ImportChoices) {
  const chosen = projects.filter((p) => ticked.has(p.job_id));
  return {
    count: chosen.length,
    conflicts: chosen.filter((p) => p.conflicts).length,
    mediaBytes: chosen.reduce((sum, p) => sum + (p.has_media ? p.media_bytes : 0), 0),
    withoutMedia: chosen.filter((p) => !p.has_media).length,
    restoreMedia,
  };
}

// The hint about adding media later, or null when every ticked project brings its media.
export function noMediaLine(facts: ReturnType<typeof tickedFacts>): string | null {
  if (facts.restoreMedia && facts.withoutMedia === 0) return null;
  const lead = facts.restoreMedia && facts.withoutMedia > 0 ? `${facts.withoutMedia} of these have no media. ` : "";
  return `${lead}Add media later with `;
}

// "2 imported, 1 skipped"; any status other than the three known ones counts as failed.
export function importSummary(results: readonly ImportResultRow[]): string {
  const count = (s: string) => results.filter((r) => r.status === s).length;
  const known = new Set(["imported", "replaced", "skipped"]);
  const parts: [number, string][] = [
    [count("imported"), "imported"],
    [count("replaced"), "replaced"],
    [count("skipped"), "skipped"],
    [results.filter((r) => !known.has(r.status)).length, "failed"],
  ];
  const shown = parts.filter(([n]) => n > 0).map(([n, word]) => `${n} ${word}`);
  return shown.length > 0 ? shown.join(", ") : "Nothing to import";
}

export function importRowLine(r: ImportResultRow): string {
  return `${r.name} — ${r.status}${r.error ? `: ${r.error}` : ""}`;
}

// The jobs a bundle can carry: finished ones, or ones with segments.
export const transferable = (items: readonly { job: { id: string; status?: unknown }; segment_count: number }[]) =>
  items.filter((i) => i.job.status === "done" || i.segment_count > 0).map((i) => i.job.id);
