// Exporting projects into transfer bundles: whether their source files go along, one bundle or one
// per project, where it goes, the run's progress with a way to cancel it, and what was written.
import { useEffect, useState } from "react";

import { Dialog } from "../../components/Dialog";
import { TRANSCRIPTION_EVENT, onEvent } from "../../ipc/events";
import { openDialog, revealItemInDir, saveDialog } from "../../ipc/framework";
import { errorText } from "../../ipc/invoke";
import { cancelBundleTransfer, exportOstrelBundle, previewOstrelExport } from "./api";
import {
  BUNDLE_EXTENSIONS,
  DEFAULT_BUNDLE_NAME,
  exportDoneLine,
  mediaLine,
  missingWarning,
  type BundleLayout,
  type ExportPreview,
  type ExportResult,
} from "./logic";
import "./transfer.css";

type Phase = { kind: "configuring" } | { kind: "exporting"; percent: number } | { kind: "done"; result: ExportResult };


export function ProgressBar({ label, percent }: { label: string; percent: number }) {
  const p = Math.min(100, Math.max(0, Math.round(percent)));
  return (
    <div className="transfer-progress">
      <span role="status">
        {label} {p}%
      </span>
      <div className="bar" role="progressbar" aria-label={label} aria-valuenow={p} aria-valuemin={0} aria-valuemax={100}>
        <div className="bar-fill" style={{ width: `${p}%` }} />
      </div>
    </div>
  );
}

export function BundleExportDialog({ jobIds, onClose }: { jobIds: string[] | null; onClose(): void }) {
  const open = jobIds !== null;
  const [includeMedia, setIncludeMedia] = useState(true);
  const [layout, setLayout] = useState<BundleLayout>("single");
  const [preview, setPreview] = useState<ExportPreview | null>(null);
  const [phase, setPhase] = useState<Phase>({ kind: "configuring" });
  const [failure, setFailure] = useState<string | null>(null);
  const key = jobIds?.join("\n") ?? null;

  // Each opening starts again at the choices.
  useEffect(() => {
    if (!open) return;
    setIncludeMedia(true);
    setLayout("single");
    setPhase({ kind: "configuring" });
    setFailure(null);
  }, [open, key]);

  useEffect(() => {
    if (!open || jobIds === null) return;
    let live = true;
    setPreview(null);
    previewOstrelExport({ job_ids: jobIds, include_media: includeMedia })
      .then((p) => {
        if (live) setPreview(p);
      })
      .catch((e) => console.warn("[transfer] export preview failed:", e));
    return () => {
      live = false;
    };
    // The list is compared by its contents.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, key, includeMedia]);

  const exporting = phase.kind === "exporting";
  // Listens for as long as the dialog is open: the back end may report before the exporting
  // phase has rendered, and that first figure must not be lost.
  useEffect(() => {
    if (!open) return;
    return onEvent(TRANSCRIPTION_EVENT, (ev) => {
      if (ev?.event !== "progress" || ev.stage !== "ostrel-export") return;
      // A late event must not take a finished export back to its progress.
      setPhase((p) => (p.kind === "exporting" ? { kind: "exporting", percent: ev.percent } : p));
    });
  }, [open]);

  if (jobIds === null) return null;
  const separate = jobIds.length > 1 && layout === "separate";

  const run = async () => {
    setFailure(null);
    let destination: string | null;
    try {
      if (separate) {
        const chosen = await openDialog({ title: "Choose a folder for the .talvora files", directory: true, multiple: false });
        destination = Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
      } else {
        destination = await saveDialog({
          title: "Save Morvane bundle",
          defaultPath: preview?.suggested_file_name ?? DEFAULT_BUNDLE_NAME,
          filters: [{ name: "Talvora bundle", extensions: BUNDLE_EXTENSIONS }],
        });
      }
    } catch (e) {
      setFailure(errorText(e));
      return;
    }
    if (!destination) return;
    setPhase({ kind: "exporting", percent: 0 });
    try {
      // Only the save dialog asked before handing over a taken name; a folder's files are never replaced.
      const r = await exportOstrelBundle({
        job_ids: jobIds,
        destination,
        include_media: includeMedia,
        separate_files: separate,
        replace_existing: !separate,
      });
      setPhase({ kind: "done", result: { bundles: r?.bundles ?? [], warnings: r?.warnings ?? [] } });
    } catch (e) {
      setFailure(errorText(e));
      setPhase({ kind: "configuring" });
    }
  };

  const cancel = () => {
    if (exporting) cancelBundleTransfer().catch((e) => setFailure(errorText(e)));
    else onClose();
  };

  if (phase.kind === "done") {
    const { result } = phase;
    const first = result.bundles[0]?.path ?? null;
    return (
      <Dialog
        open
        onOpenChange={(o) => !o && onClose()}
        title="Export Morvane bundle"
        description="Contains transcripts, speakers, edits, highlights and notes."
        footer={
          <>
            {first !== null ? (
              <button type="button" className="btn" onClick={() => revealItemInDir(first).catch((e) => setFailure(errorText(e)))}>
                Show in folder
              </button>
            ) : null}
            <button type="button" className="btn btn-primary" onClick={onClose}>
              Done
            </button>
          </>
        }
      >
        <p className="transfer-done" role="status">
          {exportDoneLine(result)}
        </p>
        {result.bundles.length > 0 ? (
          <ul className="transfer-paths">
            {result.bundles.map((b) => (
              <li key={b.path} className="mono">
                {b.path}
              </li>
            ))}
          </ul>
        ) : null}
        {result.warnings.length > 0 ? (
          <ul className="transfer-warnings">
            {result.warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        ) : null}
        {failure ? <p className="transfer-error" role="alert">{failure}</p> : null}
      </Dialog>
    );
  }

  const missing = includeMedia && preview ? missingWarning(preview.missing_media ?? []) : null;
  return (
    <Dialog
      open
      busy={exporting}
      onOpenChange={(o) => !o && !exporting && onClose()}
      title="Export Morvane bundle"
      description="Contains transcripts, speakers, edits, highlights and notes."
      footer={
        <>
          <button type="button" className="btn" onClick={cancel}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={exporting} onClick={() => void run()}>
            {exporting ? "Exporting…" : separate ? "Choose folder…" : "Choose location…"}
          </button>
        </>
      }
    >
      <label className="check">
        <input type="checkbox" checked={includeMedia} disabled={exporting} onChange={(e) => setIncludeMedia(e.target.checked)} />
        <span>
          Include source files
          <span className="check-hint" data-testid="bundle-media-line">
            {mediaLine(includeMedia, preview)}
          </span>
        </span>
      </label>
      {missing ? (
        <div className="transfer-amber" role="note">
          <strong>{missing.title}</strong>
          <p>{missing.text}</p>
        </div>
      ) : null}
      {jobIds.length > 1 ? (
        <fieldset className="option-group" disabled={exporting}>
          <legend className="field-label">Bundle layout</legend>
          <label className="check">
            <input type="radio" name="bundle-layout" checked={layout === "single"} onChange={() => setLayout("single")} />
            <span>One bundle</span>
          </label>
          <label className="check">
            <input type="radio" name="bundle-layout" checked={layout === "separate"} onChange={() => setLayout("separate")} />
            <span>One file per project</span>
          </label>
        </fieldset>
      ) : null}
      {phase.kind === "exporting" ? <ProgressBar label="Writing bundle…" percent={phase.percent} /> : null}
      {failure ? <p className="transfer-error" role="alert">{failure}</p> : null}
    </Dialog>
  );
}
