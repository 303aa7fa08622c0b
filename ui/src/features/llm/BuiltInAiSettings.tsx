// The "Built-in AI" settings category: the switch for the language-model features and, under
// "Advanced", the provider editor (provider choice, its fields, the API key kept in the system
// keychain, a connection test).
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";

import { errorText } from "../../ipc/invoke";
import { clearLlmApiKey, setLlmApiKey, setLlmSettings, testLlmProvider } from "./api";
import { llmHasKeyQuery, llmSettingsQuery } from "./queries";
import { modelsQuery } from "../models/queries";
import { catalogModels, LLM_MODEL as BUNDLED_MODEL_ID, sizeText } from "../onboarding/logic";
import {
  OPENAI_COMPAT_KEY_REF,
  PROVIDER_CHOICES,
  TEMPLATE_CHOICES,
  defaultsFor,
  keySlot,
  shortError,
  summary,
  switchLine,
  validate,
  type LlmConfig,
  type LlmTemplate,
} from "./settingsLogic";

import { AutomaticSuggestions, FeatureSwitches, PersonalDataSettings, SearchIndexSettings } from "./SettingsSections";
import "./settings.css";
import { afterLlmKeyChange, afterLlmSettingsChange } from "./mutations";

type TestStatus = { state: "idle" } | { state: "running" } | { state: "ok"; model: string; latencyMs: number } | { state: "error"; message: string };
type SaveStatus = { state: "idle" } | { state: "saving" } | { state: "ok" } | { state: "error"; message: string };

function trimmed(c: LlmConfig): LlmConfig {
  switch (c.kind) {
    case "local_gguf":
      return { ...c, path: c.path.trim() };
    case "openai_compatible":
      return { ...c, base_url: c.base_url.trim(), model: c.model.trim() };
    case "anthropic":
    case "gemini":
      return { ...c, model: c.model.trim() };
    default:
      return c;
  }
}

function KeyField({ slot, optional, pending, setPending }: { slot: string; optional: boolean; pending: string; setPending(k: string): void }) {
  const client = useQueryClient();
  const has = useQuery(llmHasKeyQuery(slot));
  const stored = has.data === true;
  const [error, setError] = useState<string | null>(null);
  return (
    <div className="field">
      <label className="field-label" htmlFor="llm-api-key">
        API key{optional ? " (optional)" : ""} {stored ? <span className="llm-ok">Stored ✓</span> : null}
      </label>
      <input
        id="llm-api-key"
        className="input"
        type="password"
        autoComplete="off"
        placeholder={stored ? "•••••••• (leave blank to keep)" : "Paste your key"}
        value={pending}
        onChange={(e) => setPending(e.target.value)}
      />
      <p className="muted llm-hint">
        Kept in your system keychain.{" "}
        {stored ? (
          <button
            type="button"
            className="link-button"
            onClick={async () => {
              setError(null);
              try {
                await clearLlmApiKey({ provider: slot });
              } catch (e) {
                setError(errorText(e));
              }
              await afterLlmKeyChange(client, slot);
            }}
          >
            Remove
          </button>
        ) : null}
      </p>
      {error ? <p className="error-text">{error}</p> : null}
    </div>
  );
}

// The bundled model's row of the model list: whether its file is there, and its download.
function useBundledModel(): { ready: boolean | null; bytes: number | null } {
  const rows = useQuery(modelsQuery()).data;
  const row = catalogModels(rows).find((m) => m.id === BUNDLED_MODEL_ID);
  return { ready: row ? row.state === "ready" : null, bytes: row ? row.size : null };
}

function ProviderEditor({ stored }: { stored: LlmConfig }) {
  const client = useQueryClient();
  const bundled = useBundledModel();
  const [work, setWork] = useState<LlmConfig>(stored);
  const [pendingKey, setPendingKey] = useState("");
  const [test, setTest] = useState<TestStatus>({ state: "idle" });
  const [save, setSave] = useState<SaveStatus>({ state: "idle" });
  const storedText = JSON.stringify(stored);
  useEffect(() => setWork(stored), [storedText]); // eslint-disable-line react-hooks/exhaustive-deps

  const pick = (kind: LlmConfig["kind"]) => {
    if (kind === work.kind) return;
    setWork(defaultsFor(kind));
    setPendingKey("");
    setSave({ state: "idle" });
  };

  const runTest = async () => {
    setTest({ state: "running" });
    try {
      const r = await testLlmProvider();
      setTest({ state: "ok", model: r.model, latencyMs: r.latency_ms });
    } catch (e) {
      setTest({ state: "error", message: errorText(e) });
    }
  };

  const runSave = async () => {
    const problem = validate(work);
    if (problem) {
      setSave({ state: "error", message: problem });
      return;
    }
    setSave({ state: "saving" });
    try {
      const slot = keySlot(work);
      const key = pendingKey.trim();
      if (slot && key !== "") {
        await setLlmApiKey({ provider: slot, key });
        setPendingKey("");
      }
      await setLlmSettings({ config: trimmed(work) });
      setSave({ state: "ok" });
      setTest({ state: "idle" });
      await afterLlmSettingsChange(client);
      await afterLlmKeyChange(client);
    } catch (e) {
      setSave({ state: "error", message: errorText(e) });
    }
  };

  const set = (patch: Partial<Record<string, unknown>>) => setWork({ ...work, ...patch } as LlmConfig);
  const slot = keySlot(work);

  return (
    <section className="settings-section" aria-labelledby="llm-model-title">
      <h3 id="llm-model-title" className="settings-section-title">
        AI model
      </h3>
      <div className="llm-active">
        <span>Active: {summary(stored, bundled.ready)}</span>
        <button type="button" className="btn btn-tiny" disabled={test.state === "running" || stored.kind === "disabled"} onClick={() => void runTest()}>
          {test.state === "running" ? "Testing…" : "Test"}
        </button>
        <span role="status">
          {test.state === "ok" ? (
            <span className="llm-ok">
              ✓ {test.model} ({test.latencyMs} ms)
            </span>
          ) : test.state === "error" ? (
            <span className="error-text" title={test.message}>
              ✗ {shortError(test.message)}
            </span>
          ) : null}
        </span>
      </div>
      <fieldset className="llm-providers">
        <legend className="sr-only">Provider</legend>
        {PROVIDER_CHOICES.map((p) => (
          <div key={p.kind} className="llm-provider">
            <label className="check">
              <input type="radio" name="llm-provider" checked={work.kind === p.kind} onChange={() => pick(p.kind)} />
              <span>
                {p.label}
                <span className="check-hint">
                  {p.kind === "bundled_qwen" && bundled.bytes !== null ? `Runs on this computer. ${sizeText(bundled.bytes)} download.` : p.description}
                </span>
              </span>
            </label>
            {work.kind === p.kind ? (
              <div className="llm-fields">
                {work.kind === "local_gguf" ? (
                  <>
                    <label className="field">
                      <span className="field-label">Model file path</span>
                      <input
                        className="input"
                        placeholder="~/.local/share/com.talvora.offline/models/model-Q4_K_M.gguf"
                        value={work.path}
                        onChange={(e) => set({ path: e.target.value })}
                      />
                    </label>
                    <label className="field">
                      <span className="field-label">Chat template</span>
                      <select className="input" value={work.template} onChange={(e) => set({ template: e.target.value as LlmTemplate })}>
                        {TEMPLATE_CHOICES.map((t) => (
                          <option key={t.value} value={t.value}>
                            {t.label}
                          </option>
                        ))}
                      </select>
                    </label>
                    <p className="muted llm-hint">Must match your model, or replies come out garbled.</p>
                  </>
                ) : null}
                {work.kind === "openai_compatible" ? (
                  <>
                    <label className="field">
                      <span className="field-label">Base URL</span>
                      <input
                        className="input"
                        placeholder="http://127.0.0.1:11434/v1 for Ollama, or the OpenAI API's base URL"
                        value={work.base_url}
                        onChange={(e) => set({ base_url: e.target.value })}
                      />
                    </label>
                    <label className="field">
                      <span className="field-label">Model</span>
                      <input className="input" placeholder="gpt-4o-mini — or llama3.1:8b for Ollama" value={work.model} onChange={(e) => set({ model: e.target.value })} />
                    </label>
                    {slot ? <KeyField slot={slot} optional pending={pendingKey} setPending={setPendingKey} /> : null}
                    <label className="check">
                      <input
                        type="checkbox"
                        checked={work.api_key_ref !== null}
                        onChange={(e) => set({ api_key_ref: e.target.checked ? OPENAI_COMPAT_KEY_REF : null })}
                      />
                      <span>Send this key (off for local servers)</span>
                    </label>
                  </>
                ) : null}
                {work.kind === "anthropic" || work.kind === "gemini" ? (
                  <>
                    <label className="field">
                      <span className="field-label">Model</span>
                      <input className="input" placeholder={work.kind === "anthropic" ? "claude-haiku-4-5" : "gemini-2.5-flash-lite"} value={work.model} onChange={(e) => set({ model: e.target.value })} />
                    </label>
                    <KeyField slot={work.kind} optional={false} pending={pendingKey} setPending={setPendingKey} />
                  </>
                ) : null}
              </div>
            ) : null}
          </div>
        ))}
      </fieldset>
      <div className="llm-save">
        <button type="button" className="btn btn-primary" disabled={save.state === "saving"} onClick={() => void runSave()}>
          {save.state === "saving" ? "Saving…" : "Save changes"}
        </button>
        <span role="status">
          {save.state === "ok" ? <span className="llm-ok">Saved</span> : save.state === "error" ? <span className="error-text">{save.message}</span> : null}
        </span>
      </div>
    </section>
  );
}

export function BuiltInAiSettings() {
  const client = useQueryClient();
  const settings = useQuery(llmSettingsQuery());
  const config = settings.data;
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const on = config !== undefined && config.kind !== "disabled";

  const toggle = async (next: boolean) => {
    setSaving(true);
    setError(null);
    try {
      await setLlmSettings({ config: next ? { kind: "bundled_qwen" } : { kind: "disabled" } });
      await afterLlmSettingsChange(client);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="settings-category" aria-labelledby="builtin-ai-title">
      <h2 id="builtin-ai-title" className="settings-title">
        Built-in AI
      </h2>
      <p className="muted">Summaries, translation, chat and search, inside Morvane.</p>
      <label className="check llm-switch">
        <input type="checkbox" role="switch" checked={on} disabled={config === undefined || saving} onChange={(e) => void toggle(e.target.checked)} />
        <span>
          Summaries, translation and chat
          <span className="check-hint">{switchLine(config?.kind)}</span>
        </span>
      </label>
      {error ? (
        <p className="error-text" role="alert">
          {error}
        </p>
      ) : null}
      <FeatureSwitches llmOn={on} />
      <details className="settings-advanced">
        <summary>
          <span className="settings-advanced-title">Advanced</span> <span className="muted">Model, automation, personal data, search index</span>
        </summary>
        {settings.isPending ? (
          <p className="muted">Loading…</p>
        ) : settings.isError ? (
          <p className="error-text">Couldn't load AI settings: {errorText(settings.error)}</p>
        ) : (
          <ProviderEditor stored={config!} />
        )}
        <AutomaticSuggestions />
        <PersonalDataSettings />
        <SearchIndexSettings />
      </details>
    </section>
  );
}
