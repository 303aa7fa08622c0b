// The export menu where a job is shown: the transcript view's header and a library row's submenu.
import { Download, Loader2 } from "lucide-react";
import { useState } from "react";

import { Menu, MenuItem, MenuSeparator, SubMenu } from "../../components/Menu";
import type { Job, JobListItem } from "../jobs/api";
import type { Redaction } from "../jobs/detail";
import { ExportMenu, ExportMenuItems } from "./ExportMenu";
import { BulkRedactedDialog } from "./BulkRedactedDialog";
import { ALL_FORMATS, formatsForKind } from "./options";
import { transferable } from "../transfer/logic";
import { transferDialogs } from "../transfer/store";
import "./export.css";

// The job's timecode offset when its timecode is on.
export function projectOffset(job: Job): number | null {
  const on = job.timecode_offset_enabled === true;
  return on && typeof job.timecode_offset_seconds === "number" ? job.timecode_offset_seconds : null;
}

export function TranscriptExportMenu({ job, redactions, disabled }: { job: Job; redactions?: readonly Pick<Redaction, "user_confirmed">[]; disabled?: boolean }) {
  const redactable = job.source_kind !== "audio" && (redactions ?? []).some((r) => r.user_confirmed);
  return (
    <ExportMenu
      jobIds={[job.id]}
      formats={formatsForKind(job.source_kind)}
      projectOffset={projectOffset(job)}
      piiJobId={job.id}
      offerCopy
      offerQualitative
      onTransfer={() => transferDialogs.openExport([job.id])}
      disabled={disabled}
      redacted={redactable ? { sourceFormat: job.source_format, originalPath: job.original_path, offerReveal: true } : null}
    />
  );
}

export function JobExportSubMenu({ item }: { item: JobListItem }) {
  const { job } = item;
  return (
    <SubMenu label="Export…">
      <ExportMenuItems
        jobIds={[job.id]}
        formats={formatsForKind(job.source_kind)}
        projectOffset={projectOffset(job)}
        offerCopy
        offerQualitative
        onTransfer={() => transferDialogs.openExport([job.id])}
      />
    </SubMenu>
  );
}

// The library's bulk bar: every format for all the selected jobs, the options, and redacted copies
// when a selected document or subtitle job has redactions.
export function BulkExportMenu({ items, onOpenJob }: { items: readonly JobListItem[]; onOpenJob(jobId: string): void }) {
  const [busy, setBusy] = useState(0);
  const [redacting, setRedacting] = useState<readonly JobListItem[] | null>(null);
  const redactable = items.some((i) => i.job.source_kind !== "audio" && i.redaction_count > 0);
  const bundled = transferable(items);
  const track = (p: Promise<unknown>) => {
    setBusy((b) => b + 1);
    void p.finally(() => setBusy((b) => b - 1));
  };
  return (
    <>
      <Menu
        align="start"
        trigger={
          <button type="button" className="btn" title="Export all selected" aria-busy={busy > 0 || undefined} disabled={busy > 0}>
            {busy > 0 ? <Loader2 size={14} className="spin" aria-hidden="true" /> : <Download size={14} aria-hidden="true" />}
            Export all…
          </button>
        }
      >
        <ExportMenuItems
          jobIds={items.map((i) => i.job.id)}
          formats={[...ALL_FORMATS]}
          onRun={track}
          onTransfer={bundled.length > 0 ? () => transferDialogs.openExport(bundled) : undefined}
        />
        {redactable ? (
          <>
            <MenuSeparator />
            <MenuItem onSelect={() => setRedacting(items)}>Redacted copies…</MenuItem>
          </>
        ) : null}
      </Menu>
      <BulkRedactedDialog items={redacting} onClose={() => setRedacting(null)} onOpenJob={onOpenJob} />
    </>
  );
}
