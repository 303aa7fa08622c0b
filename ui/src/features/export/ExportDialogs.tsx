// The export options dialog and the qualitative-analysis dialog, and the host that draws whichever
// an export menu opened.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useId, useState } from "react";

import { Dialog } from "../../components/Dialog";
import { getPiiState } from "../pii/api";
import { showDecisions } from "../pii/view";
import { exportJobsToFolder } from "./actions";
import {
  FORMAT_NAMES,
  OFFSET_HELP,
  appliesColor,
  appliesEndTimecode,
  appliesOffset,
  appliesSpeakerNames,
  formatOffset,
  initialFormat,
  isSubtitle,
  loadExportOptions,
  parseOffset,
  saveExportOptions,
  type CodeTableMode,
  type ExportFormat,
  type ExportOptions,
  type PrivacyMode,
} from "./options";
import { exportDialogs, setExportErrorSink, setExportNoticeSink, useExportDialog, type ExportTarget } from "./store";
import "./export.css";

interface PiiSummary {
  // The registry holds entities.
  coded: boolean;
  // Mentions of coded entities that wait for a decision (lower-case and inflected forms, short
  // names): a coded or blocked export leaves them as written.
  waiting: number;
}

const NO_PII: PiiSummary = { coded: false, waiting: 0 };

// What the job's personal-data registry holds. A back end without the registry answers with an
// error: then nothing is coded, and the privacy choices stay hidden.
function usePiiSummary(jobId: string | undefined): PiiSummary {
  const state = useQuery({
    queryKey: ["editor", "pii", jobId ?? ""],
    queryFn: () => getPiiState({ job_id: jobId ?? "" }),
    enabled: jobId !== undefined,
    retry: false,
    select: (s): PiiSummary => {
      if (s?.has_registry !== true || !Array.isArray(s.entities) || s.entities.length === 0) return NO_PII;
      const coded = new Set(s.entities.filter((e) => e.status === "coded").map((e) => e.id));
      let waiting = 0;
      for (const segment of s.occurrences ?? []) {
        for (const occ of segment.spans ?? []) if (occ.confidence !== "exact" && coded.has(occ.entity_id)) waiting += 1;
      }
      return { coded: true, waiting };
    },
  });
  return state.data ?? NO_PII;
}

export function ExportOptionsDialog({
  target,
  onClose,
  onExport,
}: {
  target: ExportTarget | null;
  onClose(): void;
  onExport(format: ExportFormat, options: ExportOptions): void;
}) {
  const [options, setOptions] = useState<ExportOptions>(loadExportOptions);
  const [format, setFormat] = useState<ExportFormat>("docx");
  const [offsetText, setOffsetText] = useState("00:00:00.000");
  const formatId = useId();
  const offsetId = useId();
  const offsetHelpId = useId();
  const pii = usePiiSummary(target?.piiJobId);
  // Each opening starts from the saved options and the initial format.
  useEffect(() => {
    if (target === null) return;
    const saved = loadExportOptions();
    setOptions(saved);
    setOffsetText(formatOffset(saved.offsetSeconds));
    setFormat(initialFormat(target.formats));
  }, [target]);
  if (target === null) return null;

  const offset = parseOffset(offsetText);
  const offsetUsed = appliesOffset(format);
  const invalid = offsetUsed && offset === null;
  const set = <K extends keyof ExportOptions>(k: K, v: ExportOptions[K]) => setOptions((o) => ({ ...o, [k]: v }));
  const submit = () => {
    if (invalid) return;
    const chosen = { ...options, offsetSeconds: offset ?? options.offsetSeconds };
    saveExportOptions(chosen);
    onExport(format, chosen);
  };
  const projectOffset = target.projectOffset ?? null;

  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onClose()}
      title="Export options"
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={invalid} onClick={submit}>
            Export
          </button>
        </>
      }
    >
      <div className="form-row">
        <label className="field-label" htmlFor={formatId}>
          Format
        </label>
        <select id={formatId} className="input" value={format} onChange={(e) => setFormat(e.target.value as ExportFormat)}>
          {target.formats.map((f) => (
            <option key={f} value={f}>
              {FORMAT_NAMES[f]}
            </option>
          ))}
        </select>
      </div>
      <div className="form-row form-row-top">
        <label className="field-label" htmlFor={offsetId}>
          Time offset
        </label>
        <div>
          <input
            id={offsetId}
            className="input mono"
            value={offsetText}
            disabled={!offsetUsed}
            aria-invalid={invalid || undefined}
            aria-describedby={offsetHelpId}
            onChange={(e) => setOffsetText(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && submit()}
          />
          <p id={offsetHelpId} className={invalid ? "error-text" : "muted"} data-testid="offset-help">
            {!offsetUsed
              ? "Not used for this format."
              : invalid
                ? OFFSET_HELP
                : projectOffset !== null
                  ? `Added to this project's ${formatOffset(projectOffset)} offset.`
                  : null}
          </p>
        </div>
      </div>
      <label className="check">
        <input
          type="checkbox"
          checked={options.includeSpeakerNames}
          disabled={!appliesSpeakerNames(format)}
          onChange={(e) => set("includeSpeakerNames", e.target.checked)}
        />
        <span>Include speaker names</span>
      </label>
      <label className="check">
        <input
          type="checkbox"
          checked={options.colorSpeakers}
          disabled={!appliesColor(format)}
          onChange={(e) => set("colorSpeakers", e.target.checked)}
        />
        <span>
          Colour-code speakers <span className="muted">(Word and PDF)</span>
        </span>
      </label>
      <fieldset className="option-group" disabled={!appliesEndTimecode(format)}>
        <legend className="field-label">Timecodes</legend>
        <label className="check">
          <input type="radio" name="timecodes" checked={!options.includeEndTimecode} onChange={() => set("includeEndTimecode", false)} />
          <span> Start only</span>
        </label>
        <label className="check">
          <input type="radio" name="timecodes" checked={options.includeEndTimecode} onChange={() => set("includeEndTimecode", true)} />
          <span> Start and end</span>
        </label>
        {isSubtitle(format) ? <p className="muted">Subtitles always have both.</p> : null}
      </fieldset>
      {(target.codedPii ?? pii.coded) ? (
        <PrivacyChoices
          options={options}
          set={set}
          waiting={pii.waiting}
          onReview={
            target.piiJobId === undefined
              ? undefined
              : () => {
                  const jobId = target.piiJobId!;
                  onClose();
                  showDecisions(jobId);
                }
          }
        />
      ) : null}
    </Dialog>
  );
}

const PRIVACY_CHOICES: [PrivacyMode, string][] = [
  ["coded", " Codes (P1, ORG2)"],
  ["blocked", " Blocked out (██)"],
  ["original", " Original text"],
];
const CODE_TABLE_CHOICES: [CodeTableMode, string][] = [
  ["none", " None"],
  ["codes", " Codes and categories"],
  ["full", " Full key with names"],
];

function PrivacyChoices({
  options,
  set,
  waiting,
  onReview,
}: {
  options: ExportOptions;
  set<K extends keyof ExportOptions>(k: K, v: ExportOptions[K]): void;
  waiting: number;
  onReview?: () => void;
}) {
  return (
    <>
      <fieldset className="option-group">
        <legend className="field-label">Personal data</legend>
        {PRIVACY_CHOICES.map(([mode, label]) => (
          <label className="check" key={mode}>
            <input type="radio" name="privacy" checked={options.privacy === mode} onChange={() => set("privacy", mode)} />
            <span>{label}</span>
          </label>
        ))}
        {options.privacy === "original" ? <p className="error-text">Includes real names.</p> : null}
        {options.privacy !== "original" && waiting > 0 ? (
          <div className="export-pii-waiting" role="status" data-testid="export-pii-waiting">
            <p>
              {waiting === 1 ? "1 mention waits" : `${waiting} mentions wait`} for your decision and will be exported as
              written.
            </p>
            {onReview ? (
              <button type="button" className="btn btn-tiny" onClick={onReview}>
                Review {waiting === 1 ? "it" : "them"}
              </button>
            ) : null}
          </div>
        ) : null}
      </fieldset>
      <fieldset className="option-group">
        <legend className="field-label">Code table</legend>
        {CODE_TABLE_CHOICES.map(([mode, label]) => (
          <label className="check" key={mode}>
            <input type="radio" name="code-table" checked={options.codeTable === mode} onChange={() => set("codeTable", mode)} />
            <span>{label}</span>
          </label>
        ))}
        {options.codeTable === "codes" ? <p className="muted">Saved as _code-table.csv.</p> : null}
        {options.codeTable === "full" ? <p className="error-text">Saved as _code-table.csv. It re-identifies everyone.</p> : null}
      </fieldset>
    </>
  );
}

const QUALITATIVE: { tool: string; format: ExportFormat; steps: string; button: string }[] = [
  { tool: "MaxQDA", format: "maxqda_docx", steps: "In MaxQDA: Import → Transcripts, then link the media.", button: "Export .docx" },
  { tool: "NVivo", format: "nvivo_csv", steps: "In NVivo: import the media, then this .csv as its transcript.", button: "Export .csv" },
  { tool: "ATLAS.ti", format: "srt", steps: "In ATLAS.ti: add the recording, then import this .srt.", button: "Export .srt" },
];

export function QualitativeDialog({
  open,
  onClose,
  onExport,
}: {
  open: boolean;
  onClose(): void;
  onExport(format: ExportFormat): void;
}) {
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()} title="Qualitative analysis export">
      {QUALITATIVE.map((q) => (
        <section key={q.tool} className="qualitative-block" aria-label={q.tool}>
          <h3 className="field-label">{q.tool}</h3>
          <p className="muted">{q.steps}</p>
          <button
            type="button"
            className="btn"
            aria-label={`${q.button} for ${q.tool}`}
            onClick={() => {
              onClose();
              onExport(q.format);
            }}
          >
            {q.button}
          </button>
        </section>
      ))}
    </Dialog>
  );
}

// Drawn once in the main window; failures go to `onError` (the error banner), the files written to
// `onNotice` (the notice toast).
export function ExportHost({ onError, onNotice }: { onError(text: string | null): void; onNotice(text: string): void }) {
  const client = useQueryClient();
  const open = useExportDialog();
  useEffect(() => {
    setExportErrorSink(onError);
    return () => setExportErrorSink(null);
  }, [onError]);
  useEffect(() => {
    setExportNoticeSink(onNotice);
    return () => setExportNoticeSink(null);
  }, [onNotice]);
  const close = () => exportDialogs.set(null);
  return (
    <>
      <ExportOptionsDialog
        target={open?.kind === "options" ? open.target : null}
        onClose={close}
        onExport={(format, options) => {
          const jobIds = open?.target.jobIds ?? [];
          close();
          void exportJobsToFolder(client, jobIds, format, options);
        }}
      />
      <QualitativeDialog
        open={open?.kind === "qualitative"}
        onClose={close}
        onExport={(format) => void exportJobsToFolder(client, open?.target.jobIds ?? [], format)}
      />
    </>
  );
}
