// Importing a transfer bundle: its projects to tick, what to do with those already in the library,
// whether folders and source files come along, the run's progress with a way to cancel it, and the
// outcome per project.
import { useEffect, useId, useState } from "react";

import { Dialog } from "../../components/Dialog";
import { TRANSCRIPTION_EVENT, onEvent } from "../../ipc/events";
import { errorText } from "../../ipc/invoke";
import { cancelBundleTransfer, importOstrelBundle, inspectOstrelBundle } from "./api";
import { ProgressBar } from "./BundleExportDialog";
import {
  bundleSubtitle,
  formatSize,
  importRowLine,
  importSummary,
  noMediaLine,
  projectDetails,
  tickedFacts,
  type BundleInspection,
  type ConflictPolicy,
  type ImportResultRow,
} from "./logic";
import "./transfer.css";

type Phase = { kind: "ready" } | { kind: "importing"; percent: number } | { kind: "done"; results: ImportResultRow[] };

const POLICIES: { value: ConflictPolicy; label: string; hint?: string }[] = [
  { value: "copy", label: "Keep both" },
  { value: "replace", label: "Replace", hint: "Overwrites your copy. Local edits are lost." },
  { value: "skip", label: "Skip" },
];

export function BundleImportDialog({
  path,
  targetFolder,
  onClose,
  onImported,
  onRunning,
}: {
  // The bundle; null when the dialog is closed.
  path: string | null;
  // The folder selected in the library, which the projects go into.
  targetFolder: { id: string; name: string } | null;
  onClose(): void;
  // Told once an import ran (the library then reloads its jobs and folders).
  onImported(): void;
  // Told when the import starts and when it ends (another bundle opened meanwhile then waits).
  onRunning?(running: boolean): void;
}) {
  const [inspection, setInspection] = useState<BundleInspection | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [policy, setPolicy] = useState<ConflictPolicy>("copy");
  const [recreateFolders, setRecreateFolders] = useState(true);
  const [restoreMedia, setRestoreMedia] = useState(true);
  const [phase, setPhase] = useState<Phase>({ kind: "ready" });
  const [failure, setFailure] = useState<string | null>(null);
  const conflictId = useId();

  useEffect(() => {
    if (path === null) return;
    let live = true;
    setInspection(null);
    setTicked(new Set());
    setPolicy("copy");
    setRecreateFolders(true);
    setRestoreMedia(true);
    setPhase({ kind: "ready" });
    setFailure(null);
    inspectOstrelBundle({ path })
      .then((r) => {
        if (!live) return;
        setInspection({ ...r, projects: r.projects ?? [] });
        setTicked(new Set((r.projects ?? []).map((p) => p.job_id)));
      })
      .catch((e) => live && setFailure(errorText(e)));
    return () => {
      live = false;
    };
  }, [path]);

  const importing = phase.kind === "importing";
  // Listens for as long as the dialog is open, so a report that comes before the importing
  // phase has rendered is not lost.
  const open = path !== null;
  useEffect(() => {
    if (!open) return;
    return onEvent(TRANSCRIPTION_EVENT, (ev) => {
      if (ev?.event !== "progress" || ev.stage !== "ostrel-import") return;
      setPhase((p) => (p.kind === "importing" ? { kind: "importing", percent: ev.percent } : p));
    });
  }, [open]);

  if (path === null) return null;
  const projects = inspection?.projects ?? [];
  const facts = tickedFacts(projects, { ticked, restoreMedia });

  if (phase.kind === "done") {
    return (
      <Dialog
        open
        onOpenChange={(o) => !o && onClose()}
        title="Import Morvane bundle"
        description={bundleSubtitle(inspection)}
        footer={
          <button type="button" className="btn btn-primary" onClick={onClose}>
            Done
          </button>
        }
      >
        <p className="transfer-done" role="status">
          {importSummary(phase.results)}
        </p>
        <ul className="transfer-results">
          {phase.results.map((r, i) => (
            <li key={`${r.source_job_id}-${i}`}>{importRowLine(r)}</li>
          ))}
        </ul>
      </Dialog>
    );
  }

  const run = async () => {
    if (inspection === null || facts.count === 0 || importing) return;
    setFailure(null);
    setPhase({ kind: "importing", percent: 0 });
    onRunning?.(true);
    try {
      const r = await importOstrelBundle({
        path,
        job_ids: projects.filter((p) => ticked.has(p.job_id)).map((p) => p.job_id),
        conflict_policy: policy,
        target_folder_id: targetFolder?.id ?? null,
        keep_folder_structure: recreateFolders,
        include_media: restoreMedia,
      });
      setPhase({ kind: "done", results: r?.results ?? [] });
      onImported();
    } catch (e) {
      setFailure(errorText(e));
      setPhase({ kind: "ready" });
    } finally {
      onRunning?.(false);
    }
  };

  const toggle = (id: string, on: boolean) => {
    const next = new Set(ticked);
    if (on) next.add(id);
    else next.delete(id);
    setTicked(next);
  };
  const later = noMediaLine(facts);

  return (
    <Dialog
      open
      wide
      busy={importing}
      onOpenChange={(o) => !o && !importing && onClose()}
      title="Import Morvane bundle"
      description={bundleSubtitle(inspection)}
      footer={
        <>
          <button
            type="button"
            className="btn"
            onClick={() => (importing ? cancelBundleTransfer().catch((e) => setFailure(errorText(e))) : onClose())}
          >
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={importing || inspection === null || facts.count === 0} onClick={() => void run()}>
            Import {facts.count} project(s)
          </button>
        </>
      }
    >
      {inspection !== null ? (
        <>
          <fieldset className="transfer-projects" disabled={importing}>
            <legend className="field-label">Projects</legend>
            {projects.map((p) => (
              <label key={p.job_id} className="check">
                <input type="checkbox" checked={ticked.has(p.job_id)} onChange={(e) => toggle(p.job_id, e.target.checked)} />
                <span>
                  {p.name}
                  <span className="check-hint">{projectDetails(p)}</span>
                  {p.conflicts ? <span className="check-hint transfer-conflict">Already here as “{p.existing_name ?? p.name}”</span> : null}
                </span>
              </label>
            ))}
          </fieldset>
          {facts.conflicts > 0 ? (
            <div className="transfer-amber" role="radiogroup" aria-labelledby={conflictId}>
              <strong id={conflictId}>{facts.conflicts} project(s) already in this library</strong>
              {POLICIES.map((c) => (
                <label key={c.value} className="check">
                  <input
                    type="radio"
                    name="bundle-conflict-policy"
                    checked={policy === c.value}
                    disabled={importing}
                    onChange={() => setPolicy(c.value)}
                  />
                  <span>
                    {c.label}
                    {c.hint ? <span className="check-hint">{c.hint}</span> : null}
                  </span>
                </label>
              ))}
            </div>
          ) : null}
          <label className="check">
            <input type="checkbox" checked={restoreMedia} disabled={importing} onChange={(e) => setRestoreMedia(e.target.checked)} />
            <span>
              Restore source files
              <span className="check-hint">Copies {formatSize(facts.mediaBytes)} to this computer.</span>
            </span>
          </label>
          <label className="check">
            <input type="checkbox" checked={recreateFolders} disabled={importing} onChange={(e) => setRecreateFolders(e.target.checked)} />
            <span>
              Recreate folders
              {targetFolder ? <span className="check-hint">Inside “{targetFolder.name}”.</span> : null}
            </span>
          </label>
          {later !== null ? (
            <p className="muted transfer-later">
              {later}
              <strong>Locate media file…</strong>
            </p>
          ) : null}
        </>
      ) : null}
      {phase.kind === "importing" ? <ProgressBar label="Importing…" percent={phase.percent} /> : null}
      {failure ? <p className="transfer-error" role="alert">{failure}</p> : null}
    </Dialog>
  );
}
