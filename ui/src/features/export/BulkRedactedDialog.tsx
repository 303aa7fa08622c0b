// Redacted copies of several jobs written into one folder: the choices, the run's progress, and the
// outcome per job.
import { CheckCircle2, MinusCircle, XCircle } from "lucide-react";
import { useEffect, useId, useState } from "react";

import { Dialog } from "../../components/Dialog";
import { TRANSCRIPTION_EVENT, onEvent } from "../../ipc/events";
import { openDialog, revealItemInDir } from "../../ipc/framework";
import { errorText } from "../../ipc/invoke";
import type { JobListItem } from "../jobs/api";
import { bulkExportRedactedJobs, getRedactExportDefaults, setRedactExportDefaults } from "../redaction/api";
import type { RedactionWarning } from "./redacted";

type Marker = "black_box" | "labeled_bracket";

export interface BulkRedactedResult {
  job_id: string;
  job_name: string;
  status: string;
  applied_count: number;
  warnings: RedactionWarning[];
  error?: string | null;
  output_path?: string | null;
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

// Jobs that can be redacted: documents and subtitles.
export const redactableCount = (items: readonly JobListItem[]) => items.filter((i) => i.job.source_kind !== "audio").length;

// The summary line of one job's outcome.
export function resultSummary(r: BulkRedactedResult): string {
  switch (r.status) {
    case "ok": {
      const warnings = r.warnings.filter((w) => w.kind !== "unscanned_parts").length;
      const base = `${r.applied_count} ${plural(r.applied_count, "redaction", "redactions")}`;
      return warnings > 0 ? `${base}, ${warnings} ${plural(warnings, "warning", "warnings")}` : base;
    }
    case "skipped_audio":
      return "Skipped — audio job";
    case "skipped_no_confirmed":
      return "Skipped — no confirmed redactions";
    case "error":
      return r.error || "Error";
    default:
      return r.status;
  }
}

export function resultCounts(results: readonly BulkRedactedResult[]) {
  return {
    ok: results.filter((r) => r.status === "ok").length,
    skipped: results.filter((r) => r.status.startsWith("skipped")).length,
    errors: results.filter((r) => r.status === "error").length,
  };
}

const reveal = (path: string) => revealItemInDir(path).catch((e) => console.warn("[export] reveal failed:", e));

export function BulkRedactedDialog({
  items,
  onClose,
  onOpenJob,
}: {
  // The selected jobs; null when closed.
  items: readonly JobListItem[] | null;
  onClose(): void;
  onOpenJob(jobId: string): void;
}) {
  const [folder, setFolder] = useState<string | null>(null);
  const [suffix, setSuffix] = useState("_redacted");
  const [marker, setMarker] = useState<Marker>("black_box");
  const [skipClean, setSkipClean] = useState(true);
  const [includeSuggested, setIncludeSuggested] = useState(false);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<{ name: string | null; percent: number } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [results, setResults] = useState<BulkRedactedResult[] | null>(null);
  const [details, setDetails] = useState<Set<string>>(new Set());
  const suffixId = useId();
  const open = items !== null;

  useEffect(() => {
    if (!open) return;
    setFolder(null);
    setSuffix("_redacted");
    setMarker("black_box");
    setSkipClean(true);
    setIncludeSuggested(false);
    setFailure(null);
    setResults(null);
    setProgress(null);
    setDetails(new Set());
    let live = true;
    getRedactExportDefaults()
      .then((d) => {
        if (!live || !d) return;
        if (d.marker_style === "black_box" || d.marker_style === "labeled_bracket") setMarker(d.marker_style);
        if (typeof d.suffix === "string" && d.suffix !== "") setSuffix(d.suffix);
      })
      .catch((e) => console.warn("[export] redacted-export defaults:", e));
    return () => {
      live = false;
    };
  }, [open]);

  // Listens while the dialog is open, not only once the running phase has drawn: the first
  // report can come before that.
  useEffect(() => {
    if (!items) return;
    const names = new Map(items.map((i) => [i.job.id, i.job.name]));
    return onEvent(TRANSCRIPTION_EVENT, (ev) => {
      if (ev.event !== "progress" || ev.stage !== "redact-export") return;
      setProgress({ name: ev.job_id ? (names.get(ev.job_id) ?? null) : null, percent: ev.percent });
    });
  }, [items]);

  if (!items) return null;
  const audio = items.length - redactableCount(items);
  const n = redactableCount(items);

  if (results !== null) {
    const counts = resultCounts(results);
    const firstWritten = results.find((r) => r.output_path)?.output_path ?? null;
    return (
      <Dialog
        open
        wide
        onOpenChange={(o) => !o && onClose()}
        title="Export results"
        description={`${results.length} jobs processed.`}
        footer={
          <>
            <button type="button" className="btn" disabled={firstWritten === null} onClick={() => firstWritten && void reveal(firstWritten)}>
              Open output folder
            </button>
            <button type="button" className="btn btn-primary" onClick={onClose}>
              Done
            </button>
          </>
        }
      >
        <p className="muted">
          {counts.ok} ok · {counts.skipped} skipped · {counts.errors} errors
        </p>
        <ul className="redacted-results">
          {results.map((r) => {
            const showing = details.has(r.job_id);
            const hasDetails = r.warnings.length > 0 || (r.status === "error" && !!r.error);
            return (
              <li key={r.job_id}>
                <div className="redacted-result-line">
                  {r.status === "ok" ? (
                    <CheckCircle2 size={14} aria-label="ok" />
                  ) : r.status === "error" ? (
                    <XCircle size={14} aria-label="error" />
                  ) : (
                    <MinusCircle size={14} aria-label="skipped" />
                  )}
                  <button
                    type="button"
                    className="link-button"
                    onClick={() => {
                      onClose();
                      onOpenJob(r.job_id);
                    }}
                  >
                    {r.job_name}
                  </button>
                  <span className="muted">{resultSummary(r)}</span>
                  {hasDetails ? (
                    <button
                      type="button"
                      className="link-button"
                      aria-expanded={showing}
                      onClick={() => {
                        const next = new Set(details);
                        if (showing) next.delete(r.job_id);
                        else next.add(r.job_id);
                        setDetails(next);
                      }}
                    >
                      {showing ? "Hide details" : "Show details"}
                    </button>
                  ) : null}
                  {r.output_path ? (
                    <button type="button" className="btn btn-ghost" onClick={() => void reveal(r.output_path!)}>
                      Reveal in Finder
                    </button>
                  ) : null}
                  {r.output_path ? (
                    // Where the copy went, with the " (n)" a name in use gave it.
                    <span className="redacted-result-path mono">Saved to {r.output_path}</span>
                  ) : null}
                </div>
                {showing ? (
                  <ul className="redacted-details">
                    {r.error ? <li>{r.error}</li> : null}
                    {r.warnings.map((w, i) => (
                      <li key={i}>
                        {w.kind}
                        {w.redaction_id !== undefined && w.redaction_id !== null ? ` #${w.redaction_id}` : ""} {w.detail}
                        {w.kind === "unscanned_parts" ? <div className="muted">Headers, footers and footnotes in this file aren't redacted.</div> : null}
                      </li>
                    ))}
                  </ul>
                ) : null}
              </li>
            );
          })}
        </ul>
      </Dialog>
    );
  }

  const pick = async () => {
    try {
      const chosen = await openDialog({ directory: true, multiple: false });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (path) setFolder(path);
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  const run = async () => {
    if (folder === null || n === 0 || running) return;
    setRunning(true);
    setFailure(null);
    setProgress(null);
    try {
      const r = await bulkExportRedactedJobs({
        job_ids: items.map((i) => i.job.id),
        output_folder: folder,
        suffix,
        marker_style: marker,
        include_suggested: includeSuggested,
        skip_clean: skipClean,
      });
      setRedactExportDefaults({ marker_style: marker, suffix }).catch((e) => console.warn("[export] saving defaults:", e));
      setResults((r?.results ?? []).map((x) => ({ ...x, warnings: x.warnings ?? [] })));
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setRunning(false);
    }
  };

  const description = `Copies with confirmed redactions applied. Originals stay untouched.${
    audio > 0 ? ` Skips ${audio} audio ${plural(audio, "job", "jobs")}: only documents and subtitles can be redacted.` : ""
  }`;
  return (
    <Dialog
      open
      busy={running}
      onOpenChange={(o) => !o && !running && onClose()}
      title="Export redacted copies"
      description={description}
      footer={
        <>
          <button type="button" className="btn" disabled={running} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={folder === null || n === 0 || running} onClick={() => void run()}>
            {running ? "Exporting…" : `Export ${n} ${plural(n, "job", "jobs")}`}
          </button>
        </>
      }
    >
      <div className="form-row">
        <span className="field-label">Output folder</span>
        <div className="redacted-folder">
          <input className="input" readOnly aria-label="Output folder" placeholder="(pick a folder)" value={folder ?? ""} />
          <button type="button" className="btn" disabled={running} onClick={() => void pick()}>
            Pick…
          </button>
        </div>
      </div>
      <div className="form-row">
        <label className="field-label" htmlFor={suffixId}>
          Filename suffix
        </label>
        <div>
          <input id={suffixId} className="input" value={suffix} disabled={running} onChange={(e) => setSuffix(e.target.value)} />
          <p className="muted">report{suffix}.docx</p>
        </div>
      </div>
      <fieldset className="option-group" disabled={running}>
        <legend className="field-label">Marker style</legend>
        <label className="check">
          <input type="radio" name="marker-style" checked={marker === "black_box"} onChange={() => setMarker("black_box")} />
          <span>█ blocks</span>
        </label>
        <label className="check">
          <input type="radio" name="marker-style" checked={marker === "labeled_bracket"} onChange={() => setMarker("labeled_bracket")} />
          <span>[REDACTED] labels</span>
        </label>
      </fieldset>
      <label className="check">
        <input type="checkbox" checked={skipClean} disabled={running} onChange={(e) => setSkipClean(e.target.checked)} />
        <span>Skip files with no confirmed redactions</span>
      </label>
      <label className="check">
        <input type="checkbox" checked={includeSuggested} disabled={running} onChange={(e) => setIncludeSuggested(e.target.checked)} />
        <span>
          Include suggested redactions
          <span className="check-hint">Not reviewed yet, so may redact too much.</span>
        </span>
      </label>
      {running ? (
        <div className="redacted-progress">
          <span>Processing {progress?.name ? `(${progress.name})` : "…"}</span>{" "}
          <span className="mono">{Math.round(progress?.percent ?? 0)}%</span>
          <div className="bar" role="progressbar" aria-label="Redacted export progress" aria-valuenow={Math.round(progress?.percent ?? 0)} aria-valuemin={0} aria-valuemax={100}>
            <div className="bar-fill" style={{ width: `${Math.min(100, Math.max(0, progress?.percent ?? 0))}%` }} />
          </div>
        </div>
      ) : null}
      {failure ? (
        <p className="error-text" role="alert">
          {failure}
        </p>
      ) : null}
    </Dialog>
  );
}
