// The library's confirmation and naming dialogs. Each keeps its busy flag while its command runs
// and closes only when the handler reports success.
import { useEffect, useState } from "react";

import { Dialog } from "../../components/Dialog";

export function RenameJobDialog({
  name,
  onClose,
  onSave,
}: {
  name: string | null;
  onClose(): void;
  onSave(name: string): Promise<boolean>;
}) {
  const [text, setText] = useState(name ?? "");
  const [busy, setBusy] = useState(false);
  useEffect(() => setText(name ?? ""), [name]);
  const trimmed = text.trim();
  const save = async () => {
    if (busy || trimmed === "") return;
    setBusy(true);
    const ok = await onSave(trimmed);
    setBusy(false);
    if (ok) onClose();
  };
  return (
    <Dialog
      open={name !== null}
      onOpenChange={(o) => !o && onClose()}
      title="Rename job"
      busy={busy}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose} disabled={busy}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" onClick={save} disabled={busy || trimmed === ""}>
            Save
          </button>
        </>
      }
    >
      <label className="field">
        <span className="field-label">Name</span>
        <input
          className="input"
          value={text}
          autoFocus
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void save()}
        />
      </label>
    </Dialog>
  );
}

export function ConfirmDialog({
  open,
  title,
  text,
  confirm,
  onClose,
  onConfirm,
}: {
  open: boolean;
  title: string;
  text: string;
  confirm: string;
  onClose(): void;
  // Resolves when the command has returned; the dialog then closes.
  onConfirm(): Promise<unknown>;
}) {
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    try {
      await onConfirm();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => !o && onClose()}
      title={title}
      description={text}
      busy={busy}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose} disabled={busy}>
            Cancel
          </button>
          <button type="button" className="btn btn-danger" onClick={run} disabled={busy}>
            {confirm}
          </button>
        </>
      }
    />
  );
}

export function BulkRenameDialog({
  count,
  open,
  onClose,
  onRename,
}: {
  count: number;
  open: boolean;
  onClose(): void;
  onRename(prefix: string, suffix: string): Promise<unknown>;
}) {
  const [prefix, setPrefix] = useState("");
  const [suffix, setSuffix] = useState("");
  const [busy, setBusy] = useState(false);
  const usable = prefix.trim() !== "" || suffix.trim() !== "";
  const close = () => {
    setPrefix("");
    setSuffix("");
    onClose();
  };
  const run = async () => {
    if (!usable) return;
    setBusy(true);
    try {
      await onRename(prefix, suffix);
    } finally {
      setBusy(false);
    }
    close();
  };
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => !o && close()}
      title={`Rename ${count} jobs`}
      busy={busy}
      footer={
        <>
          <button type="button" className="btn" onClick={close} disabled={busy}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" onClick={run} disabled={busy || !usable}>
            Rename {count}
          </button>
        </>
      }
    >
      <label className="field">
        <span className="field-label">Prefix</span>
        <input className="input" value={prefix} placeholder="e.g. 2026-05 — " onChange={(e) => setPrefix(e.target.value)} />
      </label>
      <label className="field">
        <span className="field-label">Suffix</span>
        <input className="input" value={suffix} placeholder="e.g.  (draft)" onChange={(e) => setSuffix(e.target.value)} />
      </label>
      {prefix !== "" || suffix !== "" ? (
        <p className="muted">
          Preview: {prefix}Original name{suffix}
        </p>
      ) : null}
    </Dialog>
  );
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export interface FolderDeleteInfo {
  name: string;
  subfolders: number;
  projects: number;
}

export function deleteFolderTexts(info: FolderDeleteInfo, alsoProjects: boolean) {
  const sub =
    info.subfolders > 0
      ? `Its ${info.subfolders} ${plural(info.subfolders, "subfolder will be deleted too. ", "subfolders will be deleted too. ")}`
      : "";
  const holds =
    info.projects === 0 ? "It holds no projects." : `It holds ${info.projects} ${plural(info.projects, "project.", "projects.")}`;
  const n = info.projects;
  return {
    title: `Delete “${info.name}”?`,
    description: sub + holds,
    checkbox: `Also delete the ${n} ${plural(n, "project", "projects")} inside`,
    hint: alsoProjects ? "Deletes their transcripts and recordings made here. Can't be undone." : "Otherwise they move to Unfiled.",
    confirm: alsoProjects && n > 0 ? `Delete folder and ${n} ${plural(n, "project", "projects")}` : "Delete folder",
  };
}

export function DeleteFolderDialog({
  info,
  onClose,
  onDelete,
}: {
  info: FolderDeleteInfo | null;
  onClose(): void;
  onDelete(alsoProjects: boolean): Promise<unknown>;
}) {
  const [also, setAlso] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => setAlso(false), [info]);
  if (info === null) return null;
  const t = deleteFolderTexts(info, also);
  const run = async () => {
    setBusy(true);
    try {
      await onDelete(also && info.projects > 0);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onClose()}
      title={t.title}
      description={t.description}
      busy={busy}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose} disabled={busy}>
            Cancel
          </button>
          <button type="button" className="btn btn-danger" onClick={run} disabled={busy}>
            {busy ? "Deleting…" : t.confirm}
          </button>
        </>
      }
    >
      {info.projects > 0 ? (
        <label className="check">
          <input type="checkbox" checked={also} onChange={(e) => setAlso(e.target.checked)} />
          <span>
            {t.checkbox}
            <span className="check-hint">{t.hint}</span>
          </span>
        </label>
      ) : null}
    </Dialog>
  );
}
