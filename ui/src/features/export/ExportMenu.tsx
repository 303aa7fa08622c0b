// The export menu shared by the library's job rows and the transcript view's header: copying, the
// formats by group, the qualitative-analysis dialog, redacted copies and the export options.
import * as M from "@radix-ui/react-dropdown-menu";
import { useQueryClient } from "@tanstack/react-query";
import { Download } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { Menu, MenuItem, MenuLabel, MenuSeparator } from "../../components/Menu";
import { revealItemInDir, saveDialog } from "../../ipc/framework";
import { errorText } from "../../ipc/invoke";
import { afterJobsChange } from "../jobs/mutations";
import { exportRedactedJob, getRedactExportDefaults } from "../redaction/api";
import { copyJobText, exportJobsToFolder, type CopyState } from "./actions";
import { FORMAT_NAMES, type ExportFormat } from "./options";
import { redactedFileName, redactedKinds, redactedWarningText } from "./redacted";
import { exportDialogs, reportExportError, reportExportWritten, type ExportTarget } from "./store";

export interface ExportMenuProps extends ExportTarget {
  // Copying is offered for one job.
  offerCopy?: boolean;
  offerQualitative?: boolean;
  // Opens the transfer-bundle export for these jobs; no entry without it.
  onTransfer?(): void;
  // A non-audio job with confirmed redactions: its redacted copies.
  redacted?: { sourceFormat: unknown; originalPath: string; offerReveal?: boolean } | null;
  // Told of every export started from a format entry (to show the caller busy meanwhile).
  onRun?(running: Promise<unknown>): void;
}

const COPY_LABEL: Record<CopyState, string> = {
  idle: "Copy to clipboard",
  copied: "Copied to clipboard",
  failed: "Copy failed",
};

function CopyItem({ jobId }: { jobId: string }) {
  const [state, setState] = useState<CopyState>("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return (
    <M.Item
      className="menu-item"
      onSelect={(e) => {
        // The menu stays open so the result can be read.
        e.preventDefault();
        void copyJobText(jobId).then((s) => {
          setState(s);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => setState("idle"), 1500);
        });
      }}
    >
      <span className="menu-check" aria-hidden="true" />
      {COPY_LABEL[state]}
    </M.Item>
  );
}

// The copy one job's export writes; its suggested name is asked for with the same fields.
const REQUEST = { marker_style: "black_box", include_suggested: false } as const;

async function exportRedacted(jobId: string, ext: string, onDone: () => Promise<void>) {
  reportExportError(null);
  try {
    // The name comes from the back end, which redacts the source's stem as the copy's text.
    const defaults = await getRedactExportDefaults({ job_id: jobId, ...REQUEST }).catch((e: unknown) => {
      console.warn("[export] redacted copy name:", e);
      return null;
    });
    const path = await saveDialog({
      defaultPath: redactedFileName(defaults, ext),
      filters: [{ name: ext.toUpperCase(), extensions: [ext] }],
    });
    if (path === null) return;
    // The save dialog asked before handing over a path that is taken.
    const r = await exportRedactedJob({ job_id: jobId, output_path: path, ...REQUEST, replace_existing: true });
    const warning = redactedWarningText(r.applied_count, r.warnings ?? []);
    if (warning !== null) reportExportError(warning);
    reportExportWritten([r.output_path]);
    revealItemInDir(r.output_path).catch((e) => console.warn("[export] reveal failed:", e));
    await onDone();
  } catch (e) {
    reportExportError(errorText(e));
  }
}

// The entries, for a Menu or a SubMenu.
export function ExportMenuItems(props: ExportMenuProps) {
  const client = useQueryClient();
  const { jobIds, formats } = props;
  const has = (f: ExportFormat) => formats.includes(f);
  const target: ExportTarget = { jobIds, formats, projectOffset: props.projectOffset, codedPii: props.codedPii, piiJobId: props.piiJobId };
  const item = (f: ExportFormat) =>
    has(f) ? (
      <MenuItem
        key={f}
        onSelect={() => {
          const running = exportJobsToFolder(client, jobIds, f);
          props.onRun?.(running);
        }}
      >
        {FORMAT_NAMES[f]}
      </MenuItem>
    ) : null;
  const single = jobIds.length === 1 ? jobIds[0] : undefined;
  const redacted = single !== undefined ? props.redacted : null;
  return (
    <>
      {props.offerCopy && single !== undefined ? (
        <>
          <CopyItem jobId={single} />
          <MenuSeparator />
        </>
      ) : null}
      <MenuLabel>Document</MenuLabel>
      {item("docx")}
      {item("txt")}
      {item("pdf")}
      {props.offerQualitative && has("srt") ? (
        <MenuItem onSelect={() => exportDialogs.set({ kind: "qualitative", target })}>Qualitative analysis (MaxQDA / NVivo / ATLAS.ti)…</MenuItem>
      ) : null}
      {has("csv") || has("json") ? (
        <>
          <MenuSeparator />
          <MenuLabel>Structured data</MenuLabel>
          {item("csv")}
          {item("json")}
        </>
      ) : null}
      {has("srt") || has("vtt") ? (
        <>
          <MenuSeparator />
          <MenuLabel>Subtitles</MenuLabel>
          {item("srt")}
          {item("vtt")}
        </>
      ) : null}
      {redacted && single !== undefined ? (
        <>
          <MenuSeparator />
          {redactedKinds(redacted.sourceFormat).map((k) => (
            <MenuItem
              key={k.ext}
              onSelect={() => void exportRedacted(single, k.ext, () => afterJobsChange(client, single))}
            >
              {k.label}
            </MenuItem>
          ))}
          {redacted.offerReveal ? (
            <>
              <MenuSeparator />
              <MenuItem
                onSelect={() => revealItemInDir(redacted.originalPath).catch((e) => reportExportError(errorText(e)))}
              >
                View original in folder
              </MenuItem>
            </>
          ) : null}
        </>
      ) : null}
      {props.onTransfer ? (
        <>
          <MenuSeparator />
          <MenuLabel>Transfer</MenuLabel>
          <MenuItem onSelect={() => props.onTransfer?.()}>Morvane bundle (.talvora)…</MenuItem>
        </>
      ) : null}
      <MenuSeparator />
      <MenuItem onSelect={() => exportDialogs.set({ kind: "options", target })}>Export options…</MenuItem>
    </>
  );
}

// The transcript view's header button.
export function ExportMenu(props: ExportMenuProps & { disabled?: boolean }) {
  return (
    <Menu
      trigger={
        <button type="button" className="btn" disabled={props.disabled}>
          <Download size={14} aria-hidden="true" />
          Export
        </button>
      }
    >
      <ExportMenuItems {...props} />
    </Menu>
  );
}
