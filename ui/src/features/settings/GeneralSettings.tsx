// The settings screen's general categories: speech engine, dictation, recording, editor,
// performance, permissions (macOS), updates, and help and about. Every control applies at once:
// it calls its command or sets the preference store, then reloads what it changed.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useId, useRef, useState, type ReactNode } from "react";

import { exitApp, openUrl, revealItemInDir, saveDialog } from "../../ipc/framework";
import { errorText } from "../../ipc/invoke";
import { prefStore, usePrefs, SILENCE_MAX_MS, SILENCE_MIN_MS } from "../../prefs";
import { appVersionQuery } from "../app/queries";
import { exportDiagnostics } from "../app/api";
import { setMeetingRecordingFormat, settingsDeeplinkFor, type PermissionStatus } from "../capture/api";
import { automationPermissionQuery, freeSpaceQuery, meetingRecordingFormatQuery, permissionQuery, videoFormatSupportQuery } from "../capture/queries";
import { fnKeyStatusQuery } from "../dictation/queries";
import { setDefaultParagraphStyle } from "../editing/api";
import { editorKeys } from "../editing/keys";
import { defaultParagraphStyleQuery } from "../editing/queries";
import { detectHardwareQuery } from "../jobs/queries";
import {
  browserExtensionHostInstalled,
  getAutoUpdateEnabled,
  getMeetingDetection,
  getMeetingRecordingFullHd,
  getMeetingSnoozedApps,
  installBrowserExtensionHost,
  setAutoUpdateEnabled,
  setMeetingDetection,
  setMeetingRecordingFullHd,
  setMeetingSnoozedApp,
  uninstallBrowserExtensionHost,
} from "../library/api";
import { libraryKeys } from "../library/keys";
import { setAsrEngine, setDictationPrewarm, type SpeechModels } from "../models/api";
import { modelKeys } from "../models/keys";
import { ModelFiles } from "../models/ModelFiles";
import { UnusedWhisperFiles } from "../models/UnusedWhisperFiles";
import { afterModelsChange } from "../models/mutations";
import { speechModelsQuery } from "../models/queries";
import { useModelDownloader } from "../models/useModelDownloader";
import { useOnboarding } from "../onboarding/OnboardingTour";
import { FEEDBACK_MAILBOX, ReportLink } from "../../roots/main/ReportLink";
import {
  BROWSERS,
  PERMISSION_BADGES,
  archiveSize,
  diagnosticsName,
  dictationShortcut,
  downloadMb,
  hardwareLines,
  isLinux,
  isMac,
  pasteShortcut,
  secondsText,
} from "./generalLogic";
import { afterRecordingFormatChange } from "../capture/mutations";
import { afterDefaultParagraphStyleChange } from "../editing/mutations";
import { afterAutoUpdateChange, afterBrowserExtensionHostChange, afterMeetingDetectionChange, afterMeetingFullHdChange, afterSnoozedAppsChange } from "../library/mutations";

const SUPPORT_EMAIL: string = import.meta.env.VITE_SUPPORT_EMAIL || FEEDBACK_MAILBOX;
// The extension is not part of this build: its read-me is linked only where a build names it.
const EXTENSION_README: string = import.meta.env.VITE_EXTENSION_README_URL || "";

export function Category({ id, label, hint, children }: { id: string; label: string; hint?: ReactNode; children: ReactNode }) {
  return (
    <section className="settings-category" aria-labelledby={`settings-${id}-title`} data-testid={`settings-${id}`}>
      <h2 id={`settings-${id}-title`} className="settings-title">
        {label}
      </h2>
      {hint ? <p className="muted">{hint}</p> : null}
      {children}
    </section>
  );
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  const id = useId();
  return (
    <section className="settings-section" aria-labelledby={id}>
      <h3 id={id} className="settings-section-title">
        {title}
      </h3>
      {children}
    </section>
  );
}

export function Switch({ label, hint, checked, disabled, onChange }: { label: string; hint?: string; checked: boolean; disabled?: boolean; onChange(v: boolean): void }) {
  return (
    <label className="check llm-switch">
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>
        {label}
        {hint ? <span className="check-hint">{hint}</span> : null}
      </span>
    </label>
  );
}

export function Choices<T extends string>({
  legend,
  name,
  value,
  options,
  onChange,
  disabled,
}: {
  legend: string;
  name: string;
  value: T;
  options: readonly { value: T; label: string; hint?: string; disabled?: boolean }[];
  onChange(v: T): void;
  disabled?: boolean;
}) {
  return (
    <fieldset className="settings-choices" disabled={disabled}>
      <legend className="settings-section-title">{legend}</legend>
      {options.map((o) => (
        <label key={o.value} className="check">
          <input type="radio" name={name} value={o.value} checked={value === o.value} disabled={o.disabled} onChange={() => onChange(o.value)} />
          <span>
            {o.label}
            {o.hint ? <span className="check-hint">{o.hint}</span> : null}
          </span>
        </label>
      ))}
    </fieldset>
  );
}

export function Problem({ text, context }: { text: string | null; context?: string }) {
  if (!text) return null;
  return (
    <p className="error-text" role="alert">
      {text} {context ? <ReportLink context={context} error={text} /> : null}
    </p>
  );
}

// ---------------------------------------------------------------- Transcription

export function TranscriptionSettings() {
  const client = useQueryClient();
  const models = useQuery(speechModelsQuery());
  const dl = useModelDownloader();
  const [error, setError] = useState<string | null>(null);
  // The engine just clicked, shown until the store has answered: a state of this component changes
  // within the click itself, where the query cache's update would come a moment later and the
  // radio would flip back for that moment.
  const [picked, setPicked] = useState<string | null>(null);
  const data = models.data;
  const shown = picked ?? data?.engine;
  const choose = async (engine: "parakeet" | "whisper") => {
    setError(null);
    setPicked(engine);
    // A read already on its way holds the old engine: it is dropped (its cancel keeps what is set).
    client.setQueryData<SpeechModels>(modelKeys.speechModels(), (d) => (d && typeof d === "object" ? { ...d, engine } : d));
    await client.cancelQueries({ queryKey: modelKeys.speechModels() });
    try {
      await setAsrEngine({ engine });
    } catch (e) {
      setError(errorText(e));
    }
    await afterModelsChange(client);
    // A later click may have picked again meanwhile: that one clears its own.
    setPicked((p) => (p === engine ? null : p));
  };
  const engines: { value: "parakeet" | "whisper"; label: string; hint: string }[] = [
    { value: "parakeet", label: "Vizudavo Vurer", hint: "25 European languages. Fast on any computer." },
    { value: "whisper", label: "Whisper", hint: "99 languages. Slow without a graphics card." },
  ];
  return (
    <Category id="transcription" label="Transcription">
      {models.isError ? <Problem text={errorText(models.error)} /> : null}
      {data ? (
        <Section title="Speech engine">
          <fieldset className="settings-choices">
            <legend className="sr-only">Speech engine</legend>
            {engines.map((e) => {
              const entry = data[e.value];
              return (
                <div key={e.value} className="settings-engine">
                  <label className="check">
                    <input type="radio" name="asr-engine" value={e.value} checked={shown === e.value} onChange={() => void choose(e.value)} />
                    <span>
                      {e.label}
                      <span className="check-hint">{e.hint}</span>
                    </span>
                  </label>
                  {e.value === "parakeet" && !data.parakeet_recommended ? <p className="settings-warning">Needs 8 GB of memory; this computer has less.</p> : null}
                  <div className="settings-indent">
                    {entry.installed ? (
                      <span className="muted">{entry.holds ? `${entry.holds} — in place of ${entry.label}` : `${entry.label} — downloaded`}</span>
                    ) : (
                      <button type="button" className="btn btn-tiny" disabled={dl.pending !== null} onClick={() => void dl.start(entry.id)}>
                        {dl.pending === entry.id ? `Downloading… ${dl.percent === null ? "" : `${Math.round(dl.percent)}%`}` : `Download ${entry.label} (${downloadMb(entry.download_bytes)} MB)`}
                      </button>
                    )}
                  </div>
                </div>
              );
            })}
          </fieldset>
          <p className="muted">Whisper is used for other languages, and until Vizudavo Vurer is downloaded.</p>
          <Problem text={dl.error} />
          <Problem text={error} />
        </Section>
      ) : null}
      <Section title="Model files">
        <p className="muted">Without a connection, copy a model's files into the models folder under these names.</p>
        <ModelFiles />
        <UnusedWhisperFiles />
      </Section>
    </Category>
  );
}

// ---------------------------------------------------------------- Dictation

export function DictationSettings({ platform }: { platform: string }) {
  const mac = isMac(platform);
  const prefs = usePrefs((p) => p);
  const store = prefStore();
  const [preload, setPreload] = useState<{ state: "idle" | "loading" | "error"; message?: string }>({ state: "idle" });
  const fn = useQuery({ ...fnKeyStatusQuery(mac && prefs.dictationTrigger === "fn_key") });
  const fnStatus = fn.data;
  const shortcut = dictationShortcut(mac);
  const changePreload = async (on: boolean) => {
    store.setDictationPreWarm(on);
    setPreload(on ? { state: "loading" } : { state: "idle" });
    try {
      await setDictationPrewarm(on);
      setPreload({ state: "idle" });
    } catch (e) {
      setPreload({ state: "error", message: errorText(e) });
    }
  };
  return (
    <Category id="dictation" label="Dictation" hint={`Press ${mac && prefs.dictationTrigger === "fn_key" ? "fn" : shortcut} to dictate anywhere.`}>
      {mac ? (
        <>
          <Choices
            legend="Shortcut"
            name="dictation-trigger"
            value={prefs.dictationTrigger}
            options={[
              { value: "shortcut", label: shortcut },
              { value: "fn_key", label: "fn key" },
            ]}
            onChange={(v) => store.setDictationTrigger(v)}
          />
          {prefs.dictationTrigger === "fn_key" && fnStatus ? (
            fnStatus.listening === false ? (
              <p className="settings-warning">
                Turn on Talvora in System Settings → Privacy &amp; Security → Input Monitoring.{" "}
                <button type="button" className="btn btn-tiny" onClick={() => void openUrl("x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent")}>
                  Open
                </button>
              </p>
            ) : fnStatus.used_by_system ? (
              <p className="settings-warning">Set System Settings → Keyboard → “Press 🌐 key to” to Do Nothing.</p>
            ) : null
          ) : null}
        </>
      ) : null}
      <Choices
        legend="Mode"
        name="dictation-mode"
        value={prefs.dictationMode}
        options={[
          { value: "tap", label: "Tap to toggle" },
          { value: "push_to_talk", label: "Push-to-talk" },
        ]}
        onChange={(v) => store.setDictationMode(v)}
      />
      <p className="muted">{prefs.dictationMode === "tap" ? "Press once, then pause to finish." : "Hold the shortcut while you talk."}</p>
      <Choices
        legend="Delivery"
        name="dictation-paste"
        value={prefs.dictationPasteMode}
        options={[
          { value: "clipboard_only", label: `Clipboard (paste with ${pasteShortcut(mac)})` },
          { value: "auto_paste", label: mac ? "Auto-paste (needs Accessibility)" : "Auto-paste" },
        ]}
        onChange={(v) => store.setDictationPasteMode(v)}
      />
      {mac && prefs.dictationPasteMode === "auto_paste" ? <p className="muted">Turn on Talvora in System Settings → Privacy &amp; Security → Accessibility.</p> : null}
      {prefs.dictationMode === "tap" ? (
        <div className="settings-slider">
          <label htmlFor="dictation-silence" className="settings-section-title">
            Silence threshold
          </label>
          <div className="settings-slider-row">
            <input
              id="dictation-silence"
              type="range"
              min={SILENCE_MIN_MS}
              max={SILENCE_MAX_MS}
              step={100}
              value={prefs.dictationSilenceMs}
              aria-valuetext={secondsText(prefs.dictationSilenceMs)}
              onChange={(e) => store.setDictationSilenceMs(Number(e.target.value))}
            />
            <output htmlFor="dictation-silence" data-testid="silence-value">
              {secondsText(prefs.dictationSilenceMs)}
            </output>
          </div>
          <p className="muted">How long a pause ends dictation.</p>
        </div>
      ) : null}
      <Switch
        label="Pre-load the speech model at app start"
        hint="Faster first dictation. Uses about 1 GB of memory."
        checked={prefs.dictationPreWarm}
        onChange={(v) => void changePreload(v)}
      />
      {preload.state === "loading" ? <p className="muted" role="status">Loading model…</p> : null}
      {preload.state === "error" ? <Problem text={preload.message ?? ""} context="Settings — speech model pre-load failed" /> : null}
    </Category>
  );
}

// ---------------------------------------------------------------- Recording

function BrowserRow({ id, label, hint }: { id: string; label: string; hint: string }) {
  const client = useQueryClient();
  const key = libraryKeys.browserExtensionHost(id);
  const installed = useQuery({ queryKey: key, queryFn: () => browserExtensionHostInstalled(id), staleTime: 10000 });
  const [extensionId, setExtensionId] = useState("");
  const [busy, setBusy] = useState<"installing" | "removing" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async (what: "installing" | "removing") => {
    setBusy(what);
    setError(null);
    try {
      if (what === "installing") await installBrowserExtensionHost(id, extensionId.trim());
      else await uninstallBrowserExtensionHost(id);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
      await afterBrowserExtensionHostChange(client, id);
    }
  };
  const fieldId = useId();
  return (
    <div className="settings-browser" data-testid={`browser-${id}`}>
      <div className="settings-browser-row">
        <strong className="settings-browser-name">{label}</strong>
        <span className="badge">{installed.data ? "Installed" : "Not installed"}</span>
        {installed.data ? (
          <button type="button" className="btn btn-tiny" disabled={busy !== null} onClick={() => void run("removing")}>
            {busy === "removing" ? "Removing…" : "Remove"}
          </button>
        ) : (
          <>
            <label htmlFor={fieldId} className="sr-only">{`${label} extension ID`}</label>
            <input id={fieldId} className="input settings-browser-id" placeholder={hint} value={extensionId} onChange={(e) => setExtensionId(e.target.value)} />
            <button type="button" className="btn btn-tiny" disabled={busy !== null || extensionId.trim() === ""} onClick={() => void run("installing")}>
              {busy === "installing" ? "Installing…" : "Install"}
            </button>
          </>
        )}
      </div>
      <Problem text={error} />
    </div>
  );
}

export function RecordingSettings({ platform = navigator.platform ?? "" }: { platform?: string }) {
  const client = useQueryClient();
  const linux = isLinux(platform);
  const detection = useQuery({ queryKey: libraryKeys.meetingDetectionEnabled(), queryFn: getMeetingDetection, retry: false });
  const snoozed = useQuery({ queryKey: libraryKeys.meetingSnoozedApps(), queryFn: getMeetingSnoozedApps, retry: false });
  const format = useQuery({ ...meetingRecordingFormatQuery(), retry: false });
  const free = useQuery(freeSpaceQuery());
  const video = useQuery({ ...videoFormatSupportQuery(), retry: false });
  const fullHd = useQuery({ queryKey: libraryKeys.meetingRecordingFullHd(), queryFn: getMeetingRecordingFullHd });
  const [saving, setSaving] = useState(false);
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  // The format last chosen here, shown while the stored one cannot be read.
  const [chosenFormat, setChosenFormat] = useState<string | null>(null);
  const fail = (what: string, e: unknown) => setErrors((x) => ({ ...x, [what]: errorText(e) }));
  const clear = (what: string) => setErrors((x) => ({ ...x, [what]: null }));

  const formatAnswer = format.data;
  const currentFormat = formatAnswer?.format ?? chosenFormat ?? "audio";
  const freeAnswer = free.data;
  const videoAnswer = video.data;
  // This machine cannot record the screen: the video choice stays off and the reason says why.
  const noVideo = videoAnswer?.platform_supported === false;
  const reason = videoAnswer?.reason;

  const toggleDetection = async (on: boolean) => {
    setSaving(true);
    clear("detection");
    try {
      await setMeetingDetection({ enabled: on });
    } catch (e) {
      fail("detection", e);
    } finally {
      setSaving(false);
      await afterMeetingDetectionChange(client);
    }
  };
  const unsnooze = async (label: string) => {
    clear("snoozed");
    try {
      await setMeetingSnoozedApp({ label, snoozed: false });
    } catch (e) {
      fail("snoozed", e);
    }
    await afterSnoozedAppsChange(client);
  };
  const chooseFormat = async (value: string) => {
    clear("format");
    setChosenFormat(value);
    try {
      await setMeetingRecordingFormat({ format: value });
    } catch (e) {
      fail("format", e);
    }
    await afterRecordingFormatChange(client);
  };
  const toggleFullHd = async (on: boolean) => {
    clear("fullHd");
    client.setQueryData(libraryKeys.meetingRecordingFullHd(), on);
    await client.cancelQueries({ queryKey: libraryKeys.meetingRecordingFullHd() });
    try {
      await setMeetingRecordingFullHd({ enabled: on });
    } catch (e) {
      fail("fullHd", e);
    }
    await afterMeetingFullHdChange(client);
  };

  const apps = snoozed.data ?? [];
  return (
    <Category id="recording" label="Recording">
      <Switch
        label="Auto-detect meetings"
        hint="Offers to record when a call starts."
        checked={detection.data ?? true}
        disabled={detection.isPending || detection.isError || saving}
        onChange={(v) => void toggleDetection(v)}
      />
      {detection.isError ? <Problem text={errorText(detection.error)} /> : null}
      <Problem text={errors.detection ?? null} />
      <Section title="Apps you asked it not to prompt for">
        {snoozed.isError ? (
          <Problem text={errorText(snoozed.error)} />
        ) : apps.length === 0 ? (
          <p className="muted">
            None yet. Choosing "Don't ask for …" on the meeting popup adds an app here. Detection keeps running for it either way — only the popup stops, and you can still record from the sidebar.
          </p>
        ) : (
          <ul className="settings-list">
            {apps.map((a) => (
              <li key={a}>
                {a}{" "}
                <button type="button" className="btn btn-tiny" onClick={() => void unsnooze(a)}>
                  Ask again
                </button>
              </li>
            ))}
          </ul>
        )}
        <Problem text={errors.snoozed ?? null} />
      </Section>
      <Choices
        legend="Recording format"
        name="recording-format"
        value={currentFormat}
        options={[
          { value: "video", label: "Video — screen + audio (.mov)", disabled: noVideo },
          { value: "audio", label: "Audio only — voice (.wav)" },
        ]}
        onChange={(v) => void chooseFormat(v)}
      />
      {freeAnswer?.free_human ? <p className="muted">{`${freeAnswer.free_human} free. Below ${freeAnswer.threshold_human ?? ""}, video records as audio.`}</p> : null}
      {formatAnswer?.downgrade_reason === "low_disk" ? <p className="settings-warning">Low disk space: the next recording will be audio only.</p> : null}
      {reason ? <p className="muted">{reason}</p> : null}
      <Problem text={errors.format ?? null} />
      {currentFormat === "video" ? (
        <Switch label="Record video in 1080p" hint="Sharper screen text, about 4× larger files." checked={fullHd.data ?? false} onChange={(v) => void toggleFullHd(v)} />
      ) : null}
      <Problem text={errors.fullHd ?? null} />
      <Section title="Browser extension">
        <p className="muted">
          Optional. Lets the browser tell Talvora which meeting page a tab is on, instead of Talvora working it out itself
          {linux ? ", so detection reacts instantly" : " — so no macOS automation prompt, and detection reacts instantly"}. The only option that works on Firefox. It doesn't loosen detection: the browser still has to be using your microphone before the popup appears. Install the extension in developer mode (see{" "}
          {EXTENSION_README ? (
            <button type="button" className="link-button" onClick={() => void openUrl(EXTENSION_README).catch(() => {})}>
              README
            </button>
          ) : (
            "the README that comes with it"
          )}
          ), then paste the extension's ID below and click Install.
        </p>
        {linux ? null : (
          <p className="muted">
            Setup is macOS and Linux only for now — on Windows the host registration lives in the registry, which isn't implemented yet, so Install will report that it can't proceed.
          </p>
        )}
        {BROWSERS.map((b) => (
          <BrowserRow key={b.id} {...b} />
        ))}
      </Section>
    </Category>
  );
}

// ---------------------------------------------------------------- Editor

export function EditorSettings() {
  const client = useQueryClient();
  const marker = usePrefs((p) => p.showEditedMarker);
  const style = useQuery(defaultParagraphStyleQuery());
  const [error, setError] = useState<string | null>(null);
  // The style just clicked, shown until the store has answered (as the speech engine's choice is).
  const [picked, setPicked] = useState<string | null>(null);
  const stored = style.data;
  const value = picked ?? (typeof stored === "string" ? stored : "balanced");
  const choose = async (next: string) => {
    setError(null);
    setPicked(next);
    client.setQueryData(editorKeys.defaultParagraphStyle(), next);
    await client.cancelQueries({ queryKey: editorKeys.defaultParagraphStyle() });
    try {
      await setDefaultParagraphStyle({ style: next });
    } catch (e) {
      setError(errorText(e));
    }
    await afterDefaultParagraphStyleChange(client);
    setPicked((p) => (p === next ? null : p));
  };
  return (
    <Category id="editor" label="Editor">
      <Switch label="Highlight edited paragraphs" checked={marker} onChange={(v) => prefStore().setShowEditedMarker(v)} />
      <Choices
        legend="Paragraph formatting"
        name="paragraph-style"
        value={value}
        options={[
          { value: "sentence", label: "One paragraph per sentence" },
          { value: "balanced", label: "Balanced (recommended)" },
          { value: "speaker", label: "One paragraph per speaker turn" },
        ]}
        onChange={(v) => void choose(v)}
      />
      <p className="muted">{`${value === "balanced" ? "Splits long turns at sentence ends. " : ""}For new transcriptions. Change an existing one in its Project settings.`}</p>
      <Problem text={error} />
    </Category>
  );
}

// ---------------------------------------------------------------- Performance

export function PerformanceSettings() {
  const mode = usePrefs((p) => p.performanceMode);
  const hw = useQuery(detectHardwareQuery());
  return (
    <Category id="performance" label="Performance">
      <Choices
        legend="Mode"
        name="performance-mode"
        value={mode}
        options={[
          { value: "auto", label: "Auto (recommended)" },
          { value: "maxspeed", label: "Maximum speed" },
          { value: "maxresponsiveness", label: "Maximum responsiveness" },
        ]}
        onChange={(v) => prefStore().setPerformanceMode(v)}
      />
      <Section title="Detected hardware">
        {hw.isPending ? (
          <p className="muted">Probing…</p>
        ) : hw.isError ? (
          <Problem text={errorText(hw.error)} context="Settings — hardware probe failed" />
        ) : (
          <ul className="settings-hardware mono" data-testid="hardware-lines">
            {hardwareLines(hw.data).map((l) => (
              <li key={l}>{l}</li>
            ))}
          </ul>
        )}
      </Section>
    </Category>
  );
}

// ---------------------------------------------------------------- Permissions (macOS)

function PermissionRow({ label, detail, kind, status, recheck }: { label: string; detail: string; kind: string; status: PermissionStatus | undefined; recheck(): void }) {
  return (
    <div className="settings-permission">
      <span>
        <strong>{label}</strong>
        <span className="check-hint">{detail}</span>
      </span>
      <span className="badge">{status ? (PERMISSION_BADGES[status] ?? "Checking…") : "Checking…"}</span>
      <button type="button" className="btn btn-tiny" onClick={recheck}>
        Re-check
      </button>
      <button
        type="button"
        className="btn btn-tiny"
        onClick={() =>
          void settingsDeeplinkFor(kind).then(
            (url) => (url ? openUrl(url) : undefined),
            () => {},
          )
        }
      >
        Settings
      </button>
    </div>
  );
}

export function PermissionsSettings() {
  const mic = useQuery(permissionQuery("microphone"));
  const screen = useQuery(permissionQuery("screen-recording"));
  const automation = useQuery(automationPermissionQuery("com.google.Chrome"));
  const access = useQuery(permissionQuery("accessibility"));
  const raw = access.data;
  const accessStatus = raw === undefined ? undefined : raw === "granted" || raw === "not_applicable" ? raw : "not_determined";
  return (
    <Category id="permissions" label="Permissions">
      <Section title="Permissions">
        <PermissionRow label="Microphone" detail="To record audio" kind="microphone" status={mic.data} recheck={() => void mic.refetch()} />
        <PermissionRow label="Screen Recording" detail="To record meetings" kind="screen_recording" status={screen.data} recheck={() => void screen.refetch()} />
        <PermissionRow label="Automation (Chrome)" detail="To detect web meetings" kind="automation" status={automation.data} recheck={() => void automation.refetch()} />
        <PermissionRow label="Accessibility" detail="To paste dictation (clipboard mode doesn't need it)" kind="accessibility" status={accessStatus} recheck={() => void access.refetch()} />
      </Section>
    </Category>
  );
}

// ---------------------------------------------------------------- Updates

export function UpdatesSettings({ platform }: { platform: string }) {
  const client = useQueryClient();
  const version = useQuery(appVersionQuery());
  const allowed = useQuery({ queryKey: libraryKeys.autoUpdateEnabled(), queryFn: getAutoUpdateEnabled });
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const linux = isLinux(platform);
  const change = async (on: boolean) => {
    setSaving(true);
    setError(null);
    client.setQueryData(libraryKeys.autoUpdateEnabled(), on);
    await client.cancelQueries({ queryKey: libraryKeys.autoUpdateEnabled() });
    try {
      await setAutoUpdateEnabled({ enabled: on });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
      await afterAutoUpdateChange(client);
    }
  };
  return (
    <Category id="updates" label="Updates">
      <Section title="Software updates">
        <p>{`Current version: ${version.data ? `v${version.data}` : "…"}`}</p>
        <Switch
          label="Allow update checks"
          hint="Talvora Morvane connects to the update server only when you click Check."
          checked={allowed.data ?? false}
          disabled={allowed.isPending || saving}
          onChange={(v) => void change(v)}
        />
        <Problem text={error} />
        <p className="muted" data-testid="updates-note">
          {linux
            ? "On Linux, Talvora Morvane has no automatic updater: updates come with your system's package manager. This choice is kept for the day it has one."
            : "This build has no updater: install new versions from their package."}
        </p>
      </Section>
    </Category>
  );
}

// ---------------------------------------------------------------- Help & About

type DiagnosticsState = { state: "idle" } | { state: "exporting" } | { state: "done"; path: string; size: number } | { state: "error"; message: string };

export function AboutSettings({ platform }: { platform: string }) {
  const onboarding = useOnboarding();
  const [diag, setDiag] = useState<DiagnosticsState>({ state: "idle" });
  const running = useRef(false);
  const [quitError, setQuitError] = useState<string | null>(null);
  const exportZip = async () => {
    if (running.current) return;
    running.current = true;
    setDiag({ state: "exporting" });
    try {
      const dest = await saveDialog({ title: "Save diagnostics archive", defaultPath: diagnosticsName(new Date()), filters: [{ name: "Zip archive", extensions: ["zip"] }] });
      if (!dest) {
        setDiag({ state: "idle" });
        return;
      }
      // The save dialog asked before handing over a path that is taken.
      const written = await exportDiagnostics(dest, true);
      setDiag({ state: "done", path: written.path, size: Number(written.size) || 0 });
    } catch (e) {
      setDiag({ state: "error", message: errorText(e) });
    } finally {
      running.current = false;
    }
  };
  return (
    <Category id="about" label="Help & About">
      <Section title="Contact us">
        <div>
          <ReportLink context="Settings — Help & About" variant="button" label="Report an issue" />
        </div>
        <p className="muted">
          Or email <a href={`mailto:${SUPPORT_EMAIL}`}>{SUPPORT_EMAIL}</a>
        </p>
      </Section>
      <Section title="Onboarding tour">
        <div>
          <button type="button" className="btn" disabled={!onboarding} onClick={() => onboarding?.open()}>
            Re-run welcome tour
          </button>
        </div>
      </Section>
      <Section title="Diagnostics">
        <p className="muted">Logs and system info for a bug report. Nothing is uploaded.</p>
        <div>
          <button type="button" className="btn" disabled={diag.state === "exporting"} onClick={() => void exportZip()}>
            {diag.state === "exporting" ? "Exporting…" : "Export diagnostics ZIP"}
          </button>
        </div>
        {diag.state === "done" ? (
          <p role="status">
            {`Saved ${archiveSize(diag.size)} to ${diag.path}`}{" "}
            <button type="button" className="btn btn-tiny" onClick={() => void revealItemInDir(diag.path).catch(() => {})}>
              Reveal in file manager
            </button>
          </p>
        ) : null}
        {diag.state === "error" ? <p className="error-text" role="alert">{`Couldn't export diagnostics: ${diag.message}`}</p> : null}
      </Section>
      {!isMac(platform) ? (
        <Section title="Quit">
          <div>
            <button
              type="button"
              className="btn"
              onClick={() => {
                setQuitError(null);
                exitApp(0).catch((e) => setQuitError(errorText(e)));
              }}
            >
              Quit Talvora Morvane
            </button>
          </div>
          <p className="muted">Closing the window keeps it running in the tray.</p>
          <Problem text={quitError} context="Settings — quit failed" />
        </Section>
      ) : null}
    </Category>
  );
}
