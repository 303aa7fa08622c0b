// The parts of the "Built-in AI" settings category beside the provider editor: the feature switches
// of the main section, the automatic suggestions, the personal-data profile with the on-device name
// detector, and the search index.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Check, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { ProgressRing } from "../../components/ProgressRing";
import { TRANSCRIPTION_EVENT, onEvent } from "../../ipc/events";
import { errorText } from "../../ipc/invoke";
import { ReportLink } from "../../roots/main/ReportLink";
import { setAnalyzeSettings, type AnalyzeSettings } from "../analysis/api";
import { analysisKeys } from "../analysis/keys";
import { analyzeSettingsQuery } from "../analysis/queries";
import { downloadModel } from "../models/api";
import { modelKeys } from "../models/keys";
import { afterModelsChange } from "../models/mutations";
import { modelsQuery } from "../models/queries";
import { downloadOf, modelMb } from "../models/size";

// The search model and its tokenizer: what "Search and Ask anything" downloads.
const SEARCH_MODELS = ["bge-m3-int8", "bge-m3-tokenizer"] as const;
import { setPiiProfile } from "../pii/api";
import { piiKeys } from "../pii/keys";
import { piiProfileQuery } from "../pii/queries";
import { retroIndexAll, setAutoEmbed } from "../search/api";
import { globalEmbeddingStatusQuery } from "../search/queries";
import {
  CATEGORY_LABELS,
  POLICY_CHOICES,
  detectorCard,
  indexRunText,
  pendingText,
  validPrefix,
  type PiiProfileRecord,
  type PiiPolicy,
} from "./sectionsLogic";
import { afterAnalyzeSettingsChange } from "../analysis/mutations";
import { afterPiiProfileChange } from "../pii/mutations";
import { afterEmbeddingsChange } from "../search/mutations";

type Flag = keyof AnalyzeSettings;

// Every change sends all five flags, the changed one replaced.
function useAnalysisFlags() {
  const client = useQueryClient();
  const settings = useQuery(analyzeSettingsQuery());
  const [error, setError] = useState<string | null>(null);
  const set = async (flag: Flag, value: boolean) => {
    const s = settings.data;
    if (!s) return;
    setError(null);
    const next: AnalyzeSettings = {
      auto_short_jobs: s.auto_short_jobs,
      auto_long_jobs: s.auto_long_jobs,
      vocab_extraction: s.vocab_extraction,
      speaker_auto_labeling: s.speaker_auto_labeling,
      auto_add_corrections_to_vocab: s.auto_add_corrections_to_vocab,
      [flag]: value,
    };
    client.setQueryData(analysisKeys.analyzeSettings(), { ...s, ...next });
    try {
      await setAnalyzeSettings(next);
    } catch (e) {
      setError(errorText(e));
    }
    await afterAnalyzeSettingsChange(client);
  };
  return { settings, set, error };
}

function Switch({ label, hint, checked, disabled, onChange }: { label: string; hint: string; checked: boolean; disabled?: boolean; onChange(v: boolean): void }) {
  return (
    <label className="check llm-switch">
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>
        {label}
        <span className="check-hint">{hint}</span>
      </span>
    </label>
  );
}

// The main section's switches after "Summaries, translation and chat".
export function FeatureSwitches({ llmOn }: { llmOn: boolean }) {
  const client = useQueryClient();
  const { settings, set, error } = useAnalysisFlags();
  const embed = useQuery(globalEmbeddingStatusQuery());
  const searchBytes = useQuery({ ...modelsQuery(), select: (d) => downloadOf(d, SEARCH_MODELS) }).data ?? null;
  const [embedError, setEmbedError] = useState<string | null>(null);
  const off = !llmOn || !settings.data;
  return (
    <>
      <Switch
        label="Suggest fixes after transcription"
        hint="Nothing changes until you accept one."
        checked={settings.data?.vocab_extraction ?? false}
        disabled={off}
        onChange={(v) => void set("vocab_extraction", v)}
      />
      <Switch
        label="Suggest speaker names"
        hint="When people introduce themselves."
        checked={settings.data?.speaker_auto_labeling ?? false}
        disabled={off}
        onChange={(v) => void set("speaker_auto_labeling", v)}
      />
      <Switch
        label="Search and Ask anything"
        hint={searchBytes === null ? "Indexes new transcripts. One download, once." : `Indexes new transcripts. ${modelMb(searchBytes)} MB download, once.`}
        checked={embed.data?.auto_embed ?? true}
        onChange={async (v) => {
          setEmbedError(null);
          try {
            await setAutoEmbed({ enabled: v });
          } catch (e) {
            setEmbedError(errorText(e));
          }
          await afterEmbeddingsChange(client);
        }}
      />
      {error || embedError ? (
        <p className="error-text" role="alert">
          {error ?? embedError}
        </p>
      ) : null}
    </>
  );
}

export function AutomaticSuggestions() {
  const { settings, set, error } = useAnalysisFlags();
  return (
    <section className="settings-section" aria-labelledby="llm-auto-title">
      <h3 id="llm-auto-title" className="settings-section-title">
        Automatic suggestions
      </h3>
      {!settings.data ? (
        <p className="muted">Loading…</p>
      ) : (
        <>
          <Switch
            label="Auto-run on short transcripts (<30 min)"
            hint="Runs when you open one. Local AI only."
            checked={settings.data.auto_short_jobs}
            onChange={(v) => void set("auto_short_jobs", v)}
          />
          <Switch
            label="Auto-run on long transcripts (30–120 min)"
            hint="Edit suggestions only."
            checked={settings.data.auto_long_jobs}
            onChange={(v) => void set("auto_long_jobs", v)}
          />
          <Switch
            label="Auto-add corrections to vocabulary"
            hint="Saved to that transcript's vocabulary."
            checked={settings.data.auto_add_corrections_to_vocab}
            onChange={(v) => void set("auto_add_corrections_to_vocab", v)}
          />
        </>
      )}
      {error ? (
        <p className="error-text" role="alert">
          {error}
        </p>
      ) : null}
    </section>
  );
}

function PrefixField({ label, stored, onSave }: { label: string; stored: string; onSave(prefix: string): void }) {
  const [value, setValue] = useState(stored);
  useEffect(() => setValue(stored), [stored]);
  const ok = validPrefix(value.trim());
  return (
    <input
      className={`input input-small pii-prefix${ok ? "" : " input-invalid"}`}
      aria-label={`Prefix for ${label}`}
      aria-invalid={!ok}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
      }}
      onBlur={() => {
        const t = value.trim();
        if (!validPrefix(t)) {
          setValue(stored);
          return;
        }
        setValue(t);
        if (t !== stored) onSave(t);
      }}
    />
  );
}

function NameDetectorCard() {
  const client = useQueryClient();
  const models = useQuery({ ...modelsQuery(), select: (d) => d ?? [] });
  const [downloading, setDownloading] = useState<string | null>(null);
  const [percent, setPercent] = useState(0);
  const [failure, setFailure] = useState<string | null>(null);

  // Set when a download is asked for, before it is drawn: its first report may come that early.
  const fetching = useRef<string | null>(null);
  useEffect(
    () =>
      onEvent(TRANSCRIPTION_EVENT, (ev) => {
        if (ev && ev.event === "download_progress" && fetching.current !== null && ev.model_id === fetching.current) setPercent(ev.percent);
      }),
    [],
  );

  const card = detectorCard(models.data ?? [], downloading !== null, failure !== null);
  if (card === null) return null;

  // Downloads each missing model in turn until none is left.
  const download = async () => {
    setFailure(null);
    let next = card.nextMissing;
    while (next !== null) {
      setDownloading(next);
      setPercent(0);
      fetching.current = next;
      try {
        await downloadModel({ model_id: next });
      } catch (e) {
        setFailure(errorText(e) || "Download failed.");
        break;
      }
      const rows = await client.fetchQuery({ ...modelsQuery(), queryKey: modelKeys.models(), staleTime: 0 });
      next = detectorCard(rows ?? [], false, false)?.nextMissing ?? null;
    }
    fetching.current = null;
    setDownloading(null);
    await afterModelsChange(client);
  };

  return (
    <div className="detector-card">
      <div className="detector-head">
        <strong>On-device name detector</strong>
        <span className="muted">{card.sizeMb} MB</span>
      </div>
      <p className="muted">Finds names faster and more reliably.</p>
      {card.state === "downloading" ? (
        <div className="detector-progress" role="status">
          <ProgressRing percent={percent} label="Download progress" />
          <span>Downloading… {Math.round(percent)}%</span>
        </div>
      ) : card.state === "ready" ? (
        <p className="llm-ok detector-ready">
          <Check size={14} aria-hidden="true" /> All set!
        </p>
      ) : (
        <button type="button" className="btn btn-tiny" onClick={() => void download()}>
          {card.state === "error" ? "Try again" : "Download"}
        </button>
      )}
      {failure !== null ? (
        <p className="error-text" role="alert">
          {failure} <ReportLink context="Setup — On-device name detector download failed" error={failure} />
        </p>
      ) : null}
    </div>
  );
}

export function PersonalDataSettings() {
  const client = useQueryClient();
  const profile = useQuery(piiProfileQuery());
  const [error, setError] = useState<string | null>(null);
  if (profile.isError) return null;
  const record = profile.data;

  // Shown at once; the stored record replaces it, or a reload restores it on failure.
  const save = async (next: PiiProfileRecord) => {
    setError(null);
    client.setQueryData(piiKeys.piiProfile(), next);
    try {
      const stored = await setPiiProfile(next);
      client.setQueryData(piiKeys.piiProfile(), stored);
    } catch (e) {
      setError(errorText(e));
      await afterPiiProfileChange(client);
    }
  };

  return (
    <section className="settings-section" aria-labelledby="llm-pii-title">
      <h3 id="llm-pii-title" className="settings-section-title">
        Personal data
      </h3>
      {!record ? (
        <p className="muted">Loading…</p>
      ) : (
        <>
          <p className="muted">Applies to new scans only.</p>
          <fieldset className="llm-providers">
            <legend className="field-label">Who gets a code</legend>
            {POLICY_CHOICES.map((p) => (
              <label key={p.policy} className="check">
                <input
                  type="radio"
                  name="pii-policy"
                  checked={record.profile.policy === p.policy}
                  onChange={() => void save({ ...record, profile: { ...record.profile, policy: p.policy as PiiPolicy } })}
                />
                <span>
                  {p.label}
                  <span className="check-hint">{p.hint}</span>
                </span>
              </label>
            ))}
          </fieldset>
          <fieldset className="llm-providers">
            <legend className="field-label">What gets a code</legend>
            <p className="muted llm-hint">Prefix “P” gives P1, P2, P3. Prefixes must be unique.</p>
            {record.profile.categories.map((c, i) => {
              const label = CATEGORY_LABELS[c.category] ?? c.category;
              const replace = (patch: Partial<typeof c>) =>
                void save({
                  ...record,
                  profile: { ...record.profile, categories: record.profile.categories.map((x, j) => (j === i ? { ...x, ...patch } : x)) },
                });
              return (
                <div key={c.category} className="pii-category">
                  <label className="check">
                    <input type="checkbox" checked={c.enabled} onChange={(e) => replace({ enabled: e.target.checked })} />
                    <span>{label}</span>
                  </label>
                  <PrefixField label={label} stored={c.prefix} onSave={(prefix) => replace({ prefix })} />
                </div>
              );
            })}
          </fieldset>
          <NameDetectorCard />
          <label className="check">
            <input type="checkbox" checked={record.llm_enabled} onChange={(e) => void save({ ...record, llm_enabled: e.target.checked })} />
            <span>Let the local AI model help with Find personal data</span>
          </label>
        </>
      )}
      {error ? (
        <p className="error-text" role="alert">
          {error}
        </p>
      ) : null}
    </section>
  );
}

export function SearchIndexSettings() {
  const client = useQueryClient();
  const status = useQuery(globalEmbeddingStatusQuery());
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ segments_indexed: number; jobs_visited: number; elapsed_ms: number } | null>(null);
  const [error, setError] = useState<string | null>(null);

  const reindex = async () => {
    setRunning(true);
    setError(null);
    try {
      setResult(await retroIndexAll());
    } catch (e) {
      setResult(null);
      setError(errorText(e));
    } finally {
      setRunning(false);
      await afterEmbeddingsChange(client);
    }
  };

  return (
    <section className="settings-section" aria-labelledby="llm-index-title">
      <h3 id="llm-index-title" className="settings-section-title">
        Search index
      </h3>
      <div className="llm-active">
        <button type="button" className="btn btn-tiny" disabled={running} onClick={() => void reindex()}>
          {running ? (
            <>
              <Loader2 size={13} className="spin" aria-hidden="true" /> Indexing…
            </>
          ) : (
            "Re-index library"
          )}
        </button>
        <span className="muted" role="status">
          {pendingText(status.isPending ? null : (status.data?.dirty_segments_total ?? 0))}
        </span>
      </div>
      {result ? <p className="muted">{indexRunText(result)}</p> : null}
      {error ? (
        <p className="error-text" role="alert">
          Re-index failed: {error} <ReportLink context="Settings — search re-index failed" error={error} />
        </p>
      ) : null}
      {status.data?.model_version ? <p className="mono muted">{status.data.model_version}</p> : null}
    </section>
  );
}
