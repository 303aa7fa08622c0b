// "Transcribe files": the recordings that reached the window wait here while the user names the
// future jobs and picks language, speaker labelling, vocabulary and verbatim mode; submitting hands
// the choices to the main layout, which queues one job per file.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { FileAudio, FileText, FileVideo, Subtitles, Upload, X } from "lucide-react";
import { useEffect, useState } from "react";

import { Dialog } from "../../components/Dialog";
import { TRANSCRIPTION_EVENT, onEvent } from "../../ipc/events";
import { errorText } from "../../ipc/invoke";
import { usePrefs } from "../../prefs";
import { defaultJobName, extensionOf, fileKind } from "../../roots/main/files";
import { ReportLink } from "../../roots/main/ReportLink";
import type { SpeechModels } from "../models/api";
import { downloadModel } from "../models/api";
import { speechModelsQuery } from "../models/queries";
import { modelMb } from "../models/size";
import { VocabularyField } from "../vocabulary/VocabularyField";
import type { JobListItem } from "./api";
import { engineOfModel, estimateLine, parseSpeakerCount, renamedFiles, SPEAKERS_DEFAULT, type ImportOptions } from "./importLogic";
import { LanguagePicker, SpokenLanguages } from "./LanguagePicker";
import { MIXED } from "./languages";
import { detectHardwareQuery, mediaDurationsQuery } from "./queries";
import { afterModelsChange } from "../models/mutations";

export function shortPath(path: string): string {
  return path.length > 55 ? `…${path.slice(-54)}` : path;
}

function FileIcon({ path }: { path: string }) {
  const kind = fileKind(path);
  if (kind === "subtitle") return <Subtitles size={16} aria-hidden="true" />;
  if (["mp4", "mov", "mkv", "webm"].includes(extensionOf(path))) return <FileVideo size={16} aria-hidden="true" />;
  if (kind === "media") return <FileAudio size={16} aria-hidden="true" />;
  return <FileText size={16} aria-hidden="true" />;
}

export function forcesWhisper(code: string, speech: SpeechModels | undefined): boolean {
  if (!speech || speech.engine !== "parakeet") return false;
  if (code === "" || code === MIXED) return false;
  return !speech.parakeet_languages.includes(code);
}

export function ImportDialog({
  files,
  setFiles,
  onClose,
  onAddMore,
  onSubmit,
  jobs,
}: {
  files: string[];
  setFiles(files: string[]): void;
  onClose(): void;
  onAddMore(): void;
  onSubmit(options: ImportOptions): Promise<void>;
  jobs: readonly JobListItem[];
}) {
  const client = useQueryClient();
  const performanceMode = usePrefs((p) => p.performanceMode);
  const [names, setNames] = useState<Record<string, string>>({});
  const [language, setLanguage] = useState("");
  const [spoken, setSpoken] = useState<string[]>([]);
  const [labelSpeakers, setLabelSpeakers] = useState(true);
  const [exact, setExact] = useState(false);
  const [countText, setCountText] = useState(String(SPEAKERS_DEFAULT));
  const [terms, setTerms] = useState<string[]>([]);
  const [verbatim, setVerbatim] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [submitError, setSubmitError] = useState<string | null>(null);
  const [whisperDownload, setWhisperDownload] = useState<number | null>(null);

  const speech = useQuery(speechModelsQuery());
  const whisperId = speech.data?.whisper.id ?? null;
  useEffect(
    () =>
      onEvent(TRANSCRIPTION_EVENT, (ev) => {
        if (ev?.event === "download_progress" && ev.model_id === whisperId) {
          setWhisperDownload((p) => (p === null ? p : Math.round(ev.percent)));
        }
      }),
    [whisperId],
  );
  const durations = useQuery({
    ...mediaDurationsQuery(files),
    select: (d) => new Map((d ?? []).map((x) => [x.path, x.duration_s])),
  });
  const hardware = useQuery({
    ...detectHardwareQuery(),
    select: (d) => d?.hardware ?? null,
  });

  const whisperForced = forcesWhisper(language, speech.data) || (language === MIXED && spoken.some((c) => forcesWhisper(c, speech.data)));
  const engine = !speech.data || whisperForced ? "whisper" : engineOfModel(speech.data.next_job_model);
  const estimate =
    durations.data && !durations.isError
      ? estimateLine({
          durations: files.map((f) => durations.data.get(f) ?? null),
          jobs,
          labelSpeakers,
          engine,
          hardware: hardware.data ?? null,
        })
      : null;

  const n = files.length;
  const submit = async () => {
    setSubmitting(true);
    setSubmitError(null);
    try {
      await onSubmit({
        language,
        maxSpeakers: exact ? parseSpeakerCount(countText) : null,
        labelSpeakers,
        terms,
        verbatim,
        performanceMode,
        spokenLanguages: language === MIXED ? spoken : [],
        names: renamedFiles(files, names),
      });
    } catch (e) {
      setSubmitError(errorText(e));
      setSubmitting(false);
    }
  };

  return (
    <Dialog
      open
      wide
      onOpenChange={(o) => !o && onClose()}
      busy={submitting}
      title={
        <>
          <Upload size={16} aria-hidden="true" />
          Transcribe files
        </>
      }
      footer={
        <>
          <button type="button" className="btn" disabled={submitting} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={submitting || n === 0} onClick={() => void submit()}>
            {submitting ? "Queuing…" : `Add ${n} ${n === 1 ? "job" : "jobs"}`}
          </button>
        </>
      }
    >
      <div className="import-head">
        <span>
          {n} {n === 1 ? "file" : "files"}
        </span>
        <button type="button" className="btn btn-tiny" onClick={onAddMore}>
          Add more
        </button>
      </div>
      <ul className="import-files">
        {files.map((path) => {
          const def = defaultJobName(path);
          return (
            <li key={path} className="import-file">
              <FileIcon path={path} />
              <div className="import-file-text">
                <input
                  className="input"
                  aria-label={`Rename ${def}`}
                  placeholder={def}
                  value={names[path] ?? def}
                  onChange={(e) => setNames({ ...names, [path]: e.target.value })}
                />
                <span className="muted path" title={path}>
                  {shortPath(path)}
                </span>
              </div>
              {n > 1 ? (
                <button type="button" className="btn btn-ghost btn-icon" aria-label={`Remove ${def}`} onClick={() => setFiles(files.filter((f) => f !== path))}>
                  <X size={14} aria-hidden="true" />
                </button>
              ) : null}
            </li>
          );
        })}
      </ul>
      {estimate ? (
        <p className="muted estimate" data-testid="estimate">
          {estimate}
        </p>
      ) : null}

      <div className="form-row">
        <span className="field-label">Language</span>
        <LanguagePicker
          label="Language"
          value={language}
          onChange={(c) => {
            setLanguage(c);
            if (c !== MIXED) setSpoken([]);
          }}
          badge={(l) => (forcesWhisper(l.code, speech.data) ? <span className="badge">Whisper</span> : null)}
        />
      </div>
      {language === MIXED ? (
        <div className="form-row">
          <span className="field-label">Languages spoken</span>
          <SpokenLanguages codes={spoken} onChange={setSpoken} />
        </div>
      ) : null}
      {whisperForced ? (
        <p className="muted">
          Uses Whisper.{" "}
          {speech.data && !speech.data.whisper.installed ? (
            <button
              type="button"
              className="link-button"
              disabled={whisperDownload !== null}
              onClick={async () => {
                setWhisperDownload(0);
                try {
                  await downloadModel({ model_id: speech.data.whisper.id });
                } catch (e) {
                  setSubmitError(errorText(e));
                } finally {
                  setWhisperDownload(null);
                  void afterModelsChange(client);
                }
              }}
            >
              {whisperDownload !== null
                ? `Downloading… ${whisperDownload}%`
                : `Download it (${modelMb(speech.data.whisper.download_bytes)} MB)`}
            </button>
          ) : null}
        </p>
      ) : null}

      <label className="check">
        <input type="checkbox" checked={labelSpeakers} onChange={(e) => setLabelSpeakers(e.target.checked)} />
        <span>Label speakers</span>
      </label>
      {labelSpeakers ? (
        <fieldset className="speaker-count">
          <legend className="field-label">Speaker count</legend>
          <label className="check">
            <input type="radio" name="speaker-count" checked={!exact} onChange={() => setExact(false)} />
            <span>Autodetect</span>
          </label>
          <label className="check">
            <input type="radio" name="speaker-count" checked={exact} onChange={() => setExact(true)} />
            <span>Exactly</span>
          </label>
          <input
            className="input input-number"
            type="number"
            min={2}
            max={20}
            aria-label="Number of speakers"
            value={countText}
            onFocus={() => setExact(true)}
            onChange={(e) => setCountText(e.target.value)}
            onBlur={() => setCountText(String(parseSpeakerCount(countText)))}
          />
          <span>speakers</span>
        </fieldset>
      ) : null}

      <div className="form-row form-row-top">
        <span className="field-label">Vocabulary</span>
        <VocabularyField terms={terms} onChange={setTerms} markUnwritable={engine === "parakeet" && speech.data?.parakeet.installed === true} />
      </div>

      <label className="check">
        <input type="checkbox" checked={verbatim} onChange={(e) => setVerbatim(e.target.checked)} />
        <span>
          Verbatim mode
          <span className="check-hint">Keeps "um", "uh" and false starts.</span>
        </span>
      </label>

      {submitError ? (
        <p className="error-text" role="alert">
          {submitError} <ReportLink context="Import dialog" error={submitError} />
        </p>
      ) : null}
    </Dialog>
  );
}
