// The per-job settings: the timecode offset with its frame rate and drop-frame flag, which every
// time label of the transcript, the player and the exports use, and the job's paragraph style; and
// the dialog that links a job to its moved or deleted recording again.
import { useEffect, useState } from "react";

import { Dialog } from "../../components/Dialog";
import { openDialog } from "../../ipc/framework";
import { errorText } from "../../ipc/invoke";
import type { Job } from "../jobs/api";
import { relinkJobMedia } from "../transfer/api";
import { updateParagraphStyle, updateProjectTimecode } from "../editing/api";
import { dropFrameApplies, formatTimecode, frameRateChoices, parseTimecode, timecodeSettings } from "./timecode";

export const PARAGRAPH_STYLES: { value: string; label: string; hint?: string }[] = [
  { value: "sentence", label: "One paragraph per sentence" },
  { value: "balanced", label: "Balanced", hint: "Splits only long turns, at sentence ends." },
  { value: "speaker", label: "One paragraph per speaker turn" },
];

export const INVALID_TIMECODE = "Enter a full timecode like 01:00:00:00.";
export const NOT_APPLIED = "Saved. Applies when you re-transcribe.";

export function sourceLine(source: string | null): string {
  if (source === "bwf") return "Detected from the file (Broadcast Wave).";
  if (source === "smpte") return "Detected from the file (SMPTE).";
  if (source === "manual") return "Set by hand.";
  return "No timecode in this file.";
}

const styleOf = (job: Partial<Job> | null) => {
  const s = job?.paragraph_style;
  return s === "sentence" || s === "speaker" || s === "balanced" ? s : "balanced";
};

function Switch({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled?: boolean; onChange(on: boolean): void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      className={checked ? "switch switch-on" : "switch"}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-knob" aria-hidden="true" />
    </button>
  );
}

export function ProjectSettingsDialog({
  open,
  onOpenChange,
  jobId,
  job,
  onSaved,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  jobId: string;
  job: Partial<Job> | null;
  // After every save; true when the job's segments changed (the editor is then renewed).
  onSaved(segmentsChanged: boolean): void;
}) {
  const [enabled, setEnabled] = useState(false);
  const [start, setStart] = useState("00:00:00:00");
  const [rate, setRate] = useState(25);
  const [drop, setDrop] = useState(false);
  const [style, setStyle] = useState("balanced");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const settings = timecodeSettings(job);

  // Filled from the job on opening and when another job is shown (not on every reload of this one,
  // which each save causes).
  useEffect(() => {
    if (!open) return;
    const s = timecodeSettings(job);
    setEnabled(s.enabled);
    setRate(s.frameRate);
    setDrop(s.dropFrame);
    setStart(formatTimecode(s.offsetSeconds, s.frameRate, s.dropFrame));
    setStyle(styleOf(job));
    setError(null);
    setNotice(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, jobId]);

  const startValid = parseTimecode(start, rate, drop) !== null;

  const saveTimecode = async (next: { enabled: boolean; offsetSeconds: number; frameRate: number; dropFrame: boolean }) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      await updateProjectTimecode({ jobId, ...next });
      onSaved(false);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const toggleOffset = (on: boolean) => {
    setEnabled(on);
    const offset = parseTimecode(start, rate, drop);
    if (offset === null) return;
    void saveTimecode({ enabled: on, offsetSeconds: offset, frameRate: rate, dropFrame: drop });
  };

  const leaveStart = () => {
    const offset = parseTimecode(start, rate, drop);
    if (offset === null) return;
    setStart(formatTimecode(offset, rate, drop));
    void saveTimecode({ enabled, offsetSeconds: offset, frameRate: rate, dropFrame: drop });
  };

  const chooseRate = (next: number) => {
    // Drop-frame exists only at the rates that round to 30 or 60.
    const nextDrop = dropFrameApplies(next, drop);
    const offset = parseTimecode(start, next, nextDrop) ?? 0;
    setRate(next);
    setDrop(nextDrop);
    setStart(formatTimecode(offset, next, nextDrop));
    void saveTimecode({ enabled, offsetSeconds: offset, frameRate: next, dropFrame: nextDrop });
  };

  const toggleDrop = (on: boolean) => {
    const offset = parseTimecode(start, rate, drop) ?? 0;
    setDrop(on);
    setStart(formatTimecode(offset, rate, on));
    void saveTimecode({ enabled, offsetSeconds: offset, frameRate: rate, dropFrame: on });
  };

  const chooseStyle = async (next: string) => {
    if (next === style) return;
    const old = style;
    setStyle(next);
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      const r = await updateParagraphStyle({ jobId, style: next });
      const applied = r?.appliedToExisting === true;
      if (!applied) setNotice(NOT_APPLIED);
      onSaved(applied);
    } catch (e) {
      setStyle(old);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const rateChoices = frameRateChoices(rate);
  const showDrop = Math.round(rate) === 30 || Math.round(rate) === 60;

  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title="Project settings"
      busy={busy}
      footer={
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => onOpenChange(false)}>
          Done
        </button>
      }
    >
      <div className="project-settings">
        <div className="setting-row">
          <span id="timecode-offset-label">Timecode offset</span>
          <Switch label="Apply timecode offset" checked={enabled} disabled={busy} onChange={toggleOffset} />
        </div>
        {enabled ? (
          <div className="setting-block">
            <label className="setting-field">
              <span>Start timecode (HH:MM:SS:FF)</span>
              <input
                className="input mono"
                value={start}
                disabled={busy}
                aria-invalid={!startValid}
                onChange={(e) => setStart(e.target.value)}
                onBlur={leaveStart}
                onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
              />
            </label>
            {!startValid ? (
              <p className="error-text" role="alert">
                {INVALID_TIMECODE}
              </p>
            ) : null}
            <label className="setting-field">
              <span>Frame rate</span>
              <select className="input" value={String(rate)} disabled={busy} onChange={(e) => chooseRate(Number(e.target.value))}>
                {rateChoices.map((c) => (
                  <option key={c.label} value={String(c.value)}>
                    {c.label}
                  </option>
                ))}
              </select>
            </label>
            {showDrop ? (
              <div className="setting-row">
                <span>Drop-frame</span>
                <Switch label="Drop-frame timecode" checked={drop} disabled={busy} onChange={toggleDrop} />
              </div>
            ) : null}
          </div>
        ) : null}
        <p className="muted setting-source">{sourceLine(settings.source)}</p>
        <fieldset className="setting-group" disabled={busy}>
          <legend>Paragraph formatting</legend>
          {PARAGRAPH_STYLES.map((s) => (
            <label key={s.value} className="radio-row">
              <input type="radio" name={`paragraph-style-${jobId}`} value={s.value} checked={style === s.value} onChange={() => void chooseStyle(s.value)} />
              <span>
                {s.label}
                {s.hint ? <span className="muted radio-hint"> {s.hint}</span> : null}
              </span>
            </label>
          ))}
        </fieldset>
        {notice ? <p className="muted" role="status">{notice}</p> : null}
        {error ? (
          <p className="error-text" role="alert">
            {error}
          </p>
        ) : null}
      </div>
    </Dialog>
  );
}

export const MEDIA_FILTER = { name: "Audio / Video", extensions: ["wav", "flac", "ogg", "mp3", "m4a", "aac", "mp4", "mov", "mkv", "webm"] };

// Points a job at its recording again after the file was moved or deleted, keeping a copy in the
// library unless told not to.
export function LocateMediaDialog({
  open,
  onOpenChange,
  jobId,
  jobName,
  originalPath,
  onLinked,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  jobId: string;
  jobName: string;
  originalPath: string | null;
  // After the job was linked (the caller reloads the editor data and the jobs).
  onLinked(): void;
}) {
  const [chosen, setChosen] = useState<string | null>(null);
  const [copy, setCopy] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!open) return;
    setChosen(null);
    setCopy(true);
    setBusy(false);
    setError(null);
  }, [open, jobId]);

  const pick = async () => {
    setError(null);
    try {
      const got = await openDialog({ title: `Locate the source file for “${jobName}”`, multiple: false, directory: false, filters: [MEDIA_FILTER] });
      const path = Array.isArray(got) ? (got[0] ?? null) : got;
      if (path) setChosen(path);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const link = async () => {
    if (chosen === null || busy) return;
    setBusy(true);
    setError(null);
    try {
      await relinkJobMedia({ job_id: jobId, path: chosen, copy_into_library: copy });
      setBusy(false);
      onLinked();
      onOpenChange(false);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  const fileName = chosen?.split(/[\\/]/).filter(Boolean).pop() ?? null;
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => !busy && onOpenChange(o)}
      busy={busy}
      title="Locate media file"
      description={originalPath ? "The source file was moved or deleted." : "Imported without its source file."}
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={() => onOpenChange(false)}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={chosen === null || busy} onClick={() => void link()}>
            {busy ? (copy ? "Copying…" : "Linking…") : "Link file"}
          </button>
        </>
      }
    >
      {originalPath ? (
        <p className="mono relink-original" title={originalPath}>
          {originalPath}
        </p>
      ) : null}
      <div className="relink-choice">
        <button type="button" className="btn" disabled={busy} onClick={() => void pick()}>
          {chosen === null ? "Choose file…" : "Choose a different file…"}
        </button>
        {fileName ? (
          <span className="mono" title={chosen ?? undefined} data-testid="relink-file">
            {fileName}
          </span>
        ) : null}
      </div>
      <label className="check">
        <input type="checkbox" checked={copy} disabled={busy} onChange={(e) => setCopy(e.target.checked)} />
        <span>
          Keep a copy in Morvane
          <span className="check-hint">Survives moving the original. Uses extra disk space.</span>
        </span>
      </label>
      {error ? (
        <p className="error-text" role="alert">
          {error}
        </p>
      ) : null}
    </Dialog>
  );
}
