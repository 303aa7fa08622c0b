// The export menu where a job is shown: the transcript view's header and a library row's submenu.
import { SubMenu } from "../../components/Menu";
import type { Job, JobListItem } from "../jobs/api";
import { ExportMenu, ExportMenuItems } from "./ExportMenu";
import { formatsForKind } from "./options";
import "./export.css";

// The job's timecode offset when its timecode is on.
export function projectOffset(job: Job): number | null {
  const on = job.timecode_offset_enabled === true || job.timecode_offset_enabled === 1;
  return on && typeof job.timecode_offset_seconds === "number" ? job.timecode_offset_seconds : null;
}

const confirmed = (r: unknown) => {
  const c = (r as { user_confirmed?: unknown } | null)?.user_confirmed;
  return c === true || c === 1;
};

export function TranscriptExportMenu({ job, redactions, disabled }: { job: Job; redactions?: unknown[]; disabled?: boolean }) {
  const redactable = job.source_kind !== "audio" && (redactions ?? []).some(confirmed);
  return (
    <ExportMenu
      jobIds={[job.id]}
      formats={formatsForKind(job.source_kind)}
      projectOffset={projectOffset(job)}
      piiJobId={job.id}
      offerCopy
      offerQualitative
      disabled={disabled}
      redacted={redactable ? { sourceFormat: job.source_format, originalPath: job.original_path, offerReveal: true } : null}
    />
  );
}

export function JobExportSubMenu({ item }: { item: JobListItem }) {
  const { job } = item;
  return (
    <SubMenu label="Export…">
      <ExportMenuItems jobIds={[job.id]} formats={formatsForKind(job.source_kind)} projectOffset={projectOffset(job)} offerCopy offerQualitative />
    </SubMenu>
  );
}
