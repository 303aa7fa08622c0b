// The welcome tour over the main window on the first start: privacy, the machine's hardware, the
// speech model and the auxiliary models every transcription needs, the optional local language
// model, and dictation's paste mode. The provider opens it while the stored tour has no completion
// time, and lets the settings screen run it again.
import { FocusScope } from "@radix-ui/react-focus-scope";
import { Portal } from "@radix-ui/react-portal";
import { useQuery } from "@tanstack/react-query";
import { AudioLines, Check, ClipboardPaste, Cpu, Download, EyeOff, Keyboard, Mic, ShieldCheck, UserX, X } from "lucide-react";
import { createContext, useContext, useEffect, useId, useMemo, useRef, useState, type ReactNode } from "react";

import { ProgressRing } from "../../components/ProgressRing";
import { openUrl } from "../../ipc/framework";
import { prefStore, usePrefs } from "../../prefs";
import { ReportLink } from "../../roots/main/ReportLink";
import { checkDictationAccessibility, dictationAccessibilitySettingsUrl } from "../capture/api";
import { freeSpaceQuery } from "../capture/queries";
import { detectHardwareQuery } from "../jobs/queries";
import { setAsrEngine } from "../models/api";
import { modelsQuery, speechModelsQuery } from "../models/queries";
import { useModelDownloader, type ModelDownloader } from "../models/useModelDownloader";
import {
  AUXILIARY_MODELS,
  LLM_MODEL,
  STEPS,
  TIER_BAR,
  catalogModels,
  currentAuxiliary,
  dictationHint,
  diskWarnings,
  failedInStep,
  transcriptionModelInPlace,
  isMacName,
  keysText,
  llmAdvice,
  machineWord,
  osName,
  performanceSentence,
  recommendedSpeechModel,
  sizeText,
  speechModelDescription,
  tierOf,
  whisperWayOn,
  type CardState,
  type CatalogModel,
  type HardwareRecord,
} from "./logic";
import "./onboarding.css";

export interface OnboardingActions {
  open(): void;
  close(): void;
  isOpen: boolean;
}

const OnboardingContext = createContext<OnboardingActions | null>(null);

export const useOnboarding = () => useContext(OnboardingContext);

export function OnboardingProvider({ children, platform = navigator.platform ?? "" }: { children: ReactNode; platform?: string }) {
  const completedAt = usePrefs((p) => p.onboardingState?.completedAt ?? null);
  const [hidden, setHidden] = useState(false);
  // Opens again whenever the completion time becomes null.
  useEffect(() => {
    if (completedAt === null) setHidden(false);
  }, [completedAt]);
  const isOpen = completedAt === null && !hidden;
  const actions = useMemo<OnboardingActions>(
    () => ({
      open: () => {
        prefStore().resetOnboarding();
        setHidden(false);
      },
      close: () => setHidden(true),
      isOpen,
    }),
    [isOpen],
  );
  return (
    <OnboardingContext.Provider value={actions}>
      {children}
      {isOpen ? <OnboardingTour platform={platform} onClosed={() => setHidden(true)} /> : null}
    </OnboardingContext.Provider>
  );
}

interface Loaded {
  hardware: HardwareRecord | null;
  hardwarePending: boolean;
  hardwareFailed: boolean;
  models: CatalogModel[];
  modelsPending: boolean;
  modelsFailed: boolean;
  freeBytes: number | null;
  // Reads the model list again (a file placed by hand counts at once).
  recheck(): void;
}

function useTourData(): Loaded {
  const hw = useQuery(detectHardwareQuery(true));
  const models = useQuery(modelsQuery(true));
  const free = useQuery(freeSpaceQuery(true));
  const hardware = hw.data?.hardware ?? null;
  const freeBytes = free.data?.free_bytes;
  return {
    hardware: hardware && typeof hardware.total_mem_mib === "number" ? hardware : null,
    hardwarePending: hw.isPending,
    hardwareFailed: hw.isError || (!hw.isPending && !hardware),
    models: catalogModels(models.data),
    modelsPending: models.isPending,
    modelsFailed: models.isError,
    freeBytes: typeof freeBytes === "number" ? freeBytes : null,
    recheck: () => void models.refetch(),
  };
}

function ModelCard({
  label,
  size,
  description,
  state,
  percent,
  error,
  shortfall,
  onDownload,
}: {
  label: string;
  size: number;
  description: string;
  state: CardState;
  percent?: number | null;
  error?: string | null;
  shortfall?: string | null;
  onDownload?(): void;
}) {
  return (
    <div className="tour-model-card" data-state={state} data-testid="tour-model-card">
      <span className="tour-model-ring">
        {state === "ready" ? (
          <span className="tour-model-ready" aria-hidden="true">
            <Check size={18} />
          </span>
        ) : state === "downloading" ? (
          <ProgressRing percent={percent ?? 0} label={`${label} download`} size={40} />
        ) : (
          <span className="tour-model-idle" aria-hidden="true">
            <Download size={16} />
          </span>
        )}
      </span>
      <div className="tour-model-text">
        <div className="tour-model-head">
          <strong>{label}</strong>
          <span className="muted">{sizeText(size)}</span>
        </div>
        <p className="muted">{description}</p>
        {state === "ready" ? <p className="tour-ok">All set!</p> : null}
        {state === "downloading" ? <p role="status">{`Downloading… ${Math.round(percent ?? 0)}%`}</p> : null}
        {state === "missing" ? (
          <button type="button" className="btn btn-tiny" onClick={onDownload}>
            Download
          </button>
        ) : null}
        {state === "queued" ? (
          <button type="button" className="btn btn-tiny" disabled>
            Waiting…
          </button>
        ) : null}
        {state === "error" ? (
          <>
            <button type="button" className="btn btn-tiny" onClick={onDownload}>
              Try again
            </button>
            <p className="error-text" role="alert">
              {error || "Download failed."} <ReportLink context={`Setup — ${label} download failed`} />
            </p>
          </>
        ) : null}
        {state === "insufficient" ? (
          <>
            <button type="button" className="btn btn-tiny" disabled>
              Download
            </button>
            <p className="error-text">{`${shortfall || "Not enough disk space."} Free up space, then re-run the tour from Settings.`}</p>
          </>
        ) : null}
      </div>
    </div>
  );
}

function cardState(model: CatalogModel, dl: ModelDownloader, short: boolean): CardState {
  if (model.state === "ready") return "ready";
  if (dl.pending === model.id) return "downloading";
  if (dl.failed === model.id) return "error";
  if (short) return "insufficient";
  return "missing";
}

function Philosophy({ machine }: { machine: string }) {
  const points: [ReactNode, string, string][] = [
    [<Cpu size={16} key="c" aria-hidden="true" />, "On-device transcription", "Vizudavo Vurer and Whisper."],
    [<EyeOff size={16} key="e" aria-hidden="true" />, "No cloud upload", "No sync, no telemetry."],
    [<ShieldCheck size={16} key="s" aria-hidden="true" />, "No Accessibility needed", "Clipboard mode by default."],
    [<UserX size={16} key="u" aria-hidden="true" />, "No bot accounts", `Records from this ${machine}.`],
  ];
  return (
    <div className="tour-step">
      <div className="tour-logo-glow" aria-hidden="true">
        <AudioLines size={36} />
      </div>
      <h3 className="tour-heading">{`Your data stays on this ${machine}.`}</h3>
      <ul className="tour-points">
        {points.map(([icon, title, text]) => (
          <li key={title}>
            {icon}
            <span>
              <strong>{title}</strong> — {text}
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function HardwareStep({ data, machine, mac }: { data: Loaded; machine: string; mac: boolean }) {
  if (data.hardwarePending) return <p className="muted">Reading your machine…</p>;
  const h = data.hardware;
  if (data.hardwareFailed || !h) return <p className="muted">Couldn't read your hardware. You can still continue.</p>;
  const tier = tierOf(h);
  const bar = TIER_BAR[tier];
  const speech = data.models.find((m) => m.id === recommendedSpeechModel(h));
  const warnings = data.freeBytes === null ? [] : diskWarnings(data.freeBytes, [speech, data.models.find((m) => m.id === LLM_MODEL)]);
  const rows: [string, string][] = [
    ["CPU", h.cpu_brand || "Unknown"],
    ["RAM", `${Math.round(h.total_mem_mib / 1024)} GB`],
    ["Cores", `${h.n_cpus} logical`],
    ["OS", osName(h.os)],
    ["Power", h.on_ac_power === true ? "AC" : h.on_ac_power === false ? "Battery" : "Unknown"],
    ["Chassis", h.fanless === true ? "Fanless" : h.fanless === false ? "Active cooling" : "Unknown"],
  ];
  return (
    <div className="tour-step">
      <h3 className="tour-heading">{`Your ${machine}.`}</h3>
      <p data-testid="tour-performance">{performanceSentence(h, mac)}</p>
      <dl className="tour-hardware">
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      <div className="tour-tier">
        <div className="tour-tier-track" role="meter" aria-label="Performance tier" aria-valuemin={0} aria-valuemax={100} aria-valuenow={bar.percent} aria-valuetext={bar.label}>
          <div className={bar.accent ? "tour-tier-fill accent" : "tour-tier-fill"} style={{ width: `${bar.percent}%` }} />
        </div>
        <span data-testid="tour-tier">{bar.label}</span>
      </div>
      {warnings.length > 0 ? (
        <div className="tour-warning" role="status">
          <strong>Not enough disk space</strong>
          {warnings.map((w) => (
            <span key={w.modelId}>{`${w.label} needs ${sizeText(w.short)} more`}</span>
          ))}
          <span>Free up space, then re-run this tour from Settings.</span>
        </div>
      ) : null}
    </div>
  );
}

// Where hand-placed copies of models go: the models folder and every file the models need.
function HandPlacement({ models }: { models: readonly CatalogModel[] }) {
  const files = models.flatMap((m) => m.files);
  const many = files.length > 1;
  return (
    <div className="tour-by-hand" data-testid="tour-by-hand">
      <p>{many ? `No connection? Copy these ${files.length} files into the models folder:` : "No connection? Copy this file into the models folder:"}</p>
      <code className="tour-path">{models.find((m) => m.folder)?.folder ?? "models"}</code>
      <ul className="tour-files">
        {files.map((f) => (
          <li key={f}>
            <code>{f}</code>
          </li>
        ))}
      </ul>
    </div>
  );
}

function SpeechModelStep({ data, machine, dl, done }: { data: Loaded; machine: string; dl: ModelDownloader; done(): void }) {
  const h = data.hardware;
  const id = h ? recommendedSpeechModel(h) : null;
  const model = id ? data.models.find((m) => m.id === id) : undefined;
  const warning = model && data.freeBytes !== null ? diskWarnings(data.freeBytes, [model])[0] : undefined;
  const started = useRef(false);
  const ready = model?.state === "ready";
  const [using, setUsing] = useState<string | null>(null);
  useEffect(() => {
    if (!model || ready || started.current || dl.pending !== null || warning) return;
    started.current = true;
    void dl.start(model.id);
  }, [model, ready, dl, warning]);
  const marked = useRef(false);
  useEffect(() => {
    if (!ready || !model || marked.current) return;
    marked.current = true;
    const finish = () => done();
    if (model.id === "parakeet-ultra") void setAsrEngine({ engine: "parakeet" }).then(finish, finish);
    else finish();
  }, [ready, model, done]);
  if (data.hardwarePending || data.modelsPending) return <p className="muted">Loading…</p>;
  if (!h || data.modelsFailed || !model) return <p className="muted">Couldn't load the models. Set this up later in Settings.</p>;
  const failed = !ready && dl.failed === model.id;
  const way = whisperWayOn(data.models, model.id);
  // A Whisper model already in the models folder transcribes as well: the step is done with it.
  const useWhisper = (w: CatalogModel) => {
    setUsing(w.holds ?? w.label);
    const finish = () => done();
    void setAsrEngine({ engine: "whisper" }).then(finish, finish);
  };
  return (
    <div className="tour-step">
      <h3 className="tour-heading">Transcription model.</h3>
      <p className="muted">{`Picked for your ${machine}.`}</p>
      <ModelCard
        label={(ready && model.holds) || model.label}
        size={model.size}
        description={speechModelDescription(model.id)}
        state={cardState(model, dl, !!warning)}
        percent={dl.percent}
        error={dl.error}
        shortfall={warning ? `Needs ${sizeText(warning.short)} more free space (${sizeText(model.size)} download).` : null}
        onDownload={() => void dl.start(model.id)}
      />
      {using ? (
        <p className="tour-ok" role="status">{`Using ${using}.`}</p>
      ) : failed ? (
        <div className="tour-way-on" data-testid="tour-way-on">
          <HandPlacement models={[model]} />
          {way.names.length > 0 ? (
            <p data-testid="tour-whisper-names">
              {"Or use Whisper: copy one Whisper model file there under one of these names: "}
              {way.names.map((n, i) => (
                <span key={n.file}>
                  {i > 0 ? (i === way.names.length - 1 ? " or " : ", ") : null}
                  <code>{n.file}</code>
                  {` (${n.label})`}
                </span>
              ))}
              .
            </p>
          ) : null}
          {way.problems.map((p) => (
            <p key={p} className="error-text" role="alert">
              {p}
            </p>
          ))}
          <div className="tour-llm-buttons">
            {way.ready.map((w) => (
              <button key={w.id} type="button" className="btn" onClick={() => useWhisper(w)}>
                {`Use ${w.holds ?? w.label}`}
              </button>
            ))}
            <button type="button" className="btn btn-ghost" onClick={data.recheck}>
              Check again
            </button>
          </div>
          <p className="muted">Or press Skip and set it up later in Settings.</p>
        </div>
      ) : null}
    </div>
  );
}

function AuxiliaryStep({ data, dl, done }: { data: Loaded; dl: ModelDownloader; done(): void }) {
  const list = AUXILIARY_MODELS.map((a) => ({ ...a, model: data.models.find((m) => m.id === a.id) }));
  const missing = list.some((a) => !a.model);
  const current = missing ? null : currentAuxiliary(data.models);
  const currentModel = current ? data.models.find((m) => m.id === current.id) : undefined;
  const short = currentModel && data.freeBytes !== null ? diskWarnings(data.freeBytes, [currentModel])[0] : undefined;
  const started = useRef(new Set<string>());
  useEffect(() => {
    if (!currentModel || dl.pending !== null || short || started.current.has(currentModel.id)) return;
    started.current.add(currentModel.id);
    void dl.start(currentModel.id);
  }, [currentModel, dl, short]);
  const allReady = !missing && list.every((a) => a.model?.state === "ready");
  // Nothing more starts by itself once the current model failed or has no room, and nothing runs:
  // the models after it are then not installed, each with its own Download, not waiting.
  const stalled = dl.pending === null && currentModel !== undefined && (dl.failed === currentModel.id || !!short);
  const notReady = list.flatMap((a) => (a.model && a.model.state !== "ready" ? [a.model] : []));
  useEffect(() => {
    if (allReady) done();
  }, [allReady, done]);
  if (data.modelsPending) return <p className="muted">Loading…</p>;
  if (data.modelsFailed || missing) return <p className="muted">Couldn't load the models. Set this up later in Settings.</p>;
  return (
    <div className="tour-step">
      <h3 className="tour-heading">Voice detection, speakers &amp; search.</h3>
      <p className="muted">These run on every transcription.</p>
      {currentModel && dl.failed === currentModel.id ? (
        <div className="tour-way-on" data-testid="tour-way-on">
          <HandPlacement models={notReady} />
          <p className="muted">Or press Skip: transcription works without them, and re-running this tour from Settings downloads them later.</p>
        </div>
      ) : null}
      <div className="tour-cards">
        {list.map((a) => {
          const m = a.model!;
          const state: CardState =
            m.state === "ready"
              ? "ready"
              : current?.id === a.id
                ? cardState(m, dl, !!short)
                : dl.pending === m.id
                  ? "downloading"
                  : dl.failed === m.id
                    ? "error"
                    : stalled
                      ? "missing"
                      : "queued";
          return (
            <ModelCard
              key={a.id}
              label={a.label}
              size={m.size}
              description={a.description}
              state={state}
              percent={dl.percent}
              error={dl.error}
              shortfall={short && current?.id === a.id ? `Needs ${sizeText(short.short)} more free space (${sizeText(m.size)} download).` : null}
              onDownload={() => void dl.start(m.id)}
            />
          );
        })}
      </div>
    </div>
  );
}

function LlmStep({ data, dl, earlier, done }: { data: Loaded; dl: ModelDownloader; earlier: boolean; done(): void }) {
  const [choice, setChoice] = useState<"none" | "skipped" | "download">("none");
  const model = data.models.find((m) => m.id === LLM_MODEL);
  const ready = model?.state === "ready";
  useEffect(() => {
    if (choice === "skipped" || ready || earlier) done();
  }, [choice, ready, earlier, done]);
  if (data.modelsPending) return <p className="muted">Loading…</p>;
  const advice = data.hardware ? llmAdvice(tierOf(data.hardware)) : "optional";
  const warning = model && data.freeBytes !== null ? diskWarnings(data.freeBytes, [model])[0] : undefined;
  const skip = () => setChoice("skipped");
  return (
    <div className="tour-step">
      <h3 className="tour-heading">AI features.</h3>
      <p className="muted">Optional. Powers Summarize, Translate and Find personal data.</p>
      {choice === "skipped" ? (
        <p>Skipped. Add it later in Settings.</p>
      ) : choice === "download" || ready ? (
        model ? (
          <>
            <ModelCard
              label={model.label}
              size={model.size}
              description="Runs on this device."
              state={cardState(model, dl, !!warning)}
              percent={dl.percent}
              error={dl.error}
              onDownload={() => void dl.start(model.id)}
            />
            {dl.failed === model.id ? (
              <button type="button" className="btn btn-ghost btn-tiny" onClick={skip}>
                Skip for now instead
              </button>
            ) : null}
          </>
        ) : null
      ) : (
        <>
          {advice === "discouraged" ? (
            <p className="tour-warning-line">May run slowly on this machine. You can add it later in Settings.</p>
          ) : null}
          {model ? (
            <div className="tour-llm-box">
              <div className="tour-model-head">
                <strong>{model.label}</strong>
                <span className="muted">{sizeText(model.size)}</span>
              </div>
              <p className="muted">Runs on this device.</p>
              {warning ? <p className="error-text">{`Needs ${sizeText(warning.short)} more free space (${sizeText(model.size)} download).`}</p> : null}
              <div className="tour-llm-buttons">
                <button
                  type="button"
                  className="btn"
                  disabled={!!warning}
                  onClick={() => {
                    setChoice("download");
                    void dl.start(model.id);
                  }}
                >
                  Download Qwen
                </button>
                <button type="button" className="btn btn-ghost" onClick={skip}>
                  Skip for now
                </button>
              </div>
            </div>
          ) : (
            <button type="button" className="btn btn-ghost" onClick={skip}>
              Skip for now
            </button>
          )}
        </>
      )}
    </div>
  );
}

function DictationStep({ mac }: { mac: boolean }) {
  const paste = usePrefs((p) => p.dictationPasteMode);
  const mode = usePrefs((p) => p.dictationMode);
  const trigger = usePrefs((p) => p.dictationTrigger);
  const [granted, setGranted] = useState<boolean | null>(null);
  const [waiting, setWaiting] = useState(false);
  useEffect(() => {
    if (!mac) return;
    checkDictationAccessibility().then(
      (s) => setGranted(s === "granted" || s === "not_applicable"),
      () => setGranted(false),
    );
  }, [mac]);
  useEffect(() => {
    if (!waiting) return;
    const t = setInterval(() => {
      checkDictationAccessibility().then(
        (s) => {
          if (s === "granted" || s === "not_applicable") {
            setGranted(true);
            setWaiting(false);
          }
        },
        () => {},
      );
    }, 800);
    return () => clearInterval(t);
  }, [waiting]);
  const choose = (mode: "auto_paste" | "clipboard_only") => prefStore().setDictationPasteMode(mode);
  const openSettings = async () => {
    choose("auto_paste");
    try {
      const url = await dictationAccessibilitySettingsUrl();
      if (url) await openUrl(url);
    } catch {
      console.error("[Talvora] failed to open System Settings");
    }
    setWaiting(true);
  };
  const choices: [("auto_paste" | "clipboard_only"), string, string, ReactNode][] = [
    ["auto_paste", "Auto-paste", mac ? "Pastes where you're typing. Needs Accessibility." : "Pastes where you're typing.", <Keyboard size={16} key="k" aria-hidden="true" />],
    ["clipboard_only", "Clipboard", `Copies the text; you paste with ${keysText(mac, ["mod", "V"])}.`, <ClipboardPaste size={16} key="c" aria-hidden="true" />],
  ];
  return (
    <div className="tour-step">
      <div className="tour-logo-glow small" aria-hidden="true">
        <Mic size={24} />
      </div>
      <h3 className="tour-heading">Dictate anywhere.</h3>
      <p className="muted">{dictationHint(mode, mac && trigger === "fn_key" ? "fn" : keysText(mac, ["mod", "shift", "Space"]))}</p>
      <div
        className="tour-choices"
        role="radiogroup"
        aria-label="Paste mode"
        onKeyDown={(e) => {
          // The arrow keys move the choice, as in any radio group.
          if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"].includes(e.key)) return;
          e.preventDefault();
          const next = paste === "auto_paste" ? "clipboard_only" : "auto_paste";
          choose(next);
          e.currentTarget.querySelector<HTMLElement>(`[data-value="${next}"]`)?.focus();
        }}
      >
        {choices.map(([value, label, hint, icon]) => (
          <button
            key={value}
            type="button"
            role="radio"
            data-value={value}
            tabIndex={paste === value ? 0 : -1}
            aria-checked={paste === value}
            className={paste === value ? "tour-choice selected" : "tour-choice"}
            onClick={() => choose(value)}
          >
            {icon}
            <span>
              <strong>{label}</strong>
              {value === "auto_paste" ? <span className="badge">Recommended</span> : null}
              <span className="muted tour-choice-hint">{hint}</span>
            </span>
          </button>
        ))}
      </div>
      {mac && paste === "auto_paste" ? (
        granted ? (
          <p className="tour-ok">Auto-paste is ready.</p>
        ) : waiting ? (
          <div className="tour-waiting">
            <p>Turn on Talvora Morvane under Accessibility.</p>
            <button
              type="button"
              className="btn btn-ghost btn-tiny"
              onClick={() => {
                setWaiting(false);
                choose("clipboard_only");
              }}
            >
              Use Clipboard instead
            </button>
          </div>
        ) : (
          <button type="button" className="btn btn-tiny" onClick={() => void openSettings()}>
            Open System Settings
          </button>
        )
      ) : null}
      <p className="muted tour-footnote">Change anytime in Settings.</p>
    </div>
  );
}

// The end of the tour: ready to go, or, while the model the next transcription uses is not in place
// (every download failed or was skipped), what is missing and where to get it.
function AllSet({ modelMissing }: { modelMissing: boolean }) {
  if (modelMissing) {
    return (
      <div className="tour-step tour-all-set">
        <h3 className="tour-heading">No transcription model yet.</h3>
        <p className="muted">
          Recordings and files can't be transcribed until one is in place. Download one from the banner above the library or in
          Settings › Transcription, or copy its file into the models folder.
        </p>
      </div>
    );
  }
  return (
    <div className="tour-step tour-all-set">
      <svg className="tour-check" viewBox="0 0 52 52" width="64" height="64" aria-hidden="true">
        <circle className="tour-check-circle" cx="26" cy="26" r="24" fill="none" />
        <path className="tour-check-tick" fill="none" d="M15 27 l7 7 l15 -16" />
      </svg>
      <h3 className="tour-heading">You're all set.</h3>
      <p className="muted">Drop a file or hit Record.</p>
    </div>
  );
}

// The same empty record every time: a new one per read would count as a change of the store.
const NO_PROGRESS: Readonly<Record<string, "done" | "skipped">> = Object.freeze({});

export function OnboardingTour({ platform, onClosed }: { platform: string; onClosed(): void }) {
  const mac = isMacName(platform);
  const machine = machineWord(mac);
  const progress = usePrefs((p) => p.onboardingState?.stepProgress ?? NO_PROGRESS);
  const [index, setIndex] = useState(0);
  const data = useTourData();
  const dl = useModelDownloader();
  const titleId = useId();
  const step = STEPS[index];
  const status = progress[step.id];
  // A model step that cannot load what it needs says so and lets the user go on (to set the models
  // up later in Settings) instead of holding the whole window.
  const cannotLoad =
    (step.id === "asr-model" &&
      !data.hardwarePending &&
      !data.modelsPending &&
      (!data.hardware || data.modelsFailed || !data.models.some((m) => m.id === recommendedSpeechModel(data.hardware!)))) ||
    (step.id === "auxiliary-models" && !data.modelsPending && (data.modelsFailed || AUXILIARY_MODELS.some((a) => !data.models.some((m) => m.id === a.id))));
  const blocked = step.mustComplete && status !== "done" && !cannotLoad;
  // A must-complete step whose download failed can be left: skipped, closed or escaped, so that a
  // machine without a connection still reaches the rest of the tour.
  const failedHere = failedInStep(step.id, dl.failed, data.hardware ? recommendedSpeechModel(data.hardware) : null);
  const leavable = !step.mustComplete || failedHere;
  const recheck = useRef(data.recheck);
  recheck.current = data.recheck;
  // While the step offers the hand-placed way, the model list is read again now and then, so a file
  // copied into the models folder shows without a click.
  useEffect(() => {
    if (!failedHere) return;
    const t = setInterval(() => recheck.current(), 3000);
    return () => clearInterval(t);
  }, [failedHere]);
  const last = index === STEPS.length - 1;
  const speech = useQuery({ ...speechModelsQuery(), enabled: last });
  const modelMissing = speech.data != null && !transcriptionModelInPlace(speech.data);
  const mainButton = useRef<HTMLButtonElement>(null);
  useEffect(() => mainButton.current?.focus(), [index, blocked]);

  const store = prefStore();
  const markDone = useMemo(() => {
    const cache = new Map<string, () => void>();
    return (id: string) => {
      if (!cache.has(id)) {
        cache.set(id, () => {
          if (store.getState().onboardingState?.stepProgress[id] !== "done") store.markOnboardingStep(id, "done");
        });
      }
      return cache.get(id)!;
    };
  }, [store]);
  const complete = (skipped: boolean) => {
    store.completeOnboarding(skipped);
    onClosed();
  };
  const next = () => {
    if (blocked) return;
    if (last) complete(false);
    else setIndex(index + 1);
  };
  const skip = () => {
    store.markOnboardingStep(step.id, "skipped");
    setIndex(Math.min(STEPS.length - 1, index + 1));
  };

  let body: ReactNode;
  switch (step.id) {
    case "philosophy":
      body = <Philosophy machine={machine} />;
      break;
    case "hardware":
      body = <HardwareStep data={data} machine={machine} mac={mac} />;
      break;
    case "asr-model":
      body = <SpeechModelStep data={data} machine={machine} dl={dl} done={markDone("asr-model")} />;
      break;
    case "auxiliary-models":
      body = <AuxiliaryStep data={data} dl={dl} done={markDone("auxiliary-models")} />;
      break;
    case "llm":
      body = <LlmStep data={data} dl={dl} earlier={progress.llm === "done" || progress.llm === "skipped"} done={markDone("llm")} />;
      break;
    case "dictation":
      body = <DictationStep mac={mac} />;
      break;
    default:
      body = <AllSet modelMissing={modelMissing} />;
  }

  return (
    <Portal>
      <div className="tour-backdrop" />
      <FocusScope asChild loop trapped>
        <div
          role="dialog"
          aria-modal="true"
          aria-labelledby={titleId}
          className="tour-card"
          data-testid="onboarding"
          data-step={step.id}
          tabIndex={-1}
          onKeyDown={(e) => {
            if (e.key !== "Escape") return;
            e.preventDefault();
            if (leavable) complete(true);
          }}
        >
          <header className="tour-header">
            <span className="tour-badge">Morvane</span>
            <h2 id={titleId} className="tour-brand">
              Talvora
            </h2>
            <span className="muted tour-position">{`${index + 1} of ${STEPS.length} · ${step.title(machine)}`}</span>
            {leavable ? (
              <button type="button" className="btn btn-ghost btn-icon tour-close" aria-label="Close onboarding" title="Close onboarding" onClick={() => complete(true)}>
                <X size={16} aria-hidden="true" />
              </button>
            ) : null}
          </header>
          <div className="tour-body">{body}</div>
          <footer className="tour-footer">
            <ol className="tour-dots" aria-label="Onboarding progress">
              {STEPS.map((s, i) => {
                const st = progress[s.id];
                const cls = i === index ? "current" : st === "done" ? "done" : st === "skipped" ? "skipped" : "";
                const word = i === index ? "current" : st === "done" ? "done" : st === "skipped" ? "skipped" : "not visited";
                return <li key={s.id} className={`tour-dot ${cls}`} data-status={st ?? ""} aria-label={`${s.title(machine)}: ${word}`} />;
              })}
            </ol>
            <div className="tour-buttons">
              {index > 0 ? (
                <button type="button" className="btn btn-ghost" onClick={() => setIndex(index - 1)}>
                  Back
                </button>
              ) : null}
              {(step.canSkip || (failedHere && status !== "done")) && !last ? (
                <button type="button" className="btn btn-ghost" onClick={skip}>
                  Skip
                </button>
              ) : null}
              <button ref={mainButton} type="button" className="btn btn-primary" disabled={blocked} onClick={next}>
                {last ? (modelMissing ? "Done" : "Start transcribing") : "Continue"}
              </button>
            </div>
          </footer>
        </div>
      </FocusScope>
    </Portal>
  );
}
