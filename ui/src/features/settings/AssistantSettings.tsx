// The settings screen's "AI assistants" category: whether outside assistants may reach the library,
// which folders they see, how their corrections are handled, whether one follows up on meetings, how
// to register the application with them, and the list of what they asked for.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useId, useRef, useState } from "react";

import { openPath, openUrl } from "../../ipc/framework";
import { errorText } from "../../ipc/invoke";
import { setAssistantAccess } from "../assistant/api";
import { assistantKeys } from "../assistant/keys";
import { assistantAccessQuery, assistantActivityQuery, assistantExtensionPathQuery, assistantServerPathQuery } from "../assistant/queries";
import {
  FOLLOW_UP_EXAMPLE,
  accessOf,
  editLine,
  editSummary,
  entryLine,
  folderRows,
  nothingShared,
  serverConfig,
  toolLabel,
  withFolder,
  type AccessRecord,
} from "../assistant/settingsLogic";
import { jobsQuery } from "../jobs/queries";
import { foldersQuery } from "../library/queries";
import { Category, Choices, Problem, Section } from "./GeneralSettings";

const PLUGIN_PAGE: string = import.meta.env.VITE_ASSISTANT_PLUGIN_URL || "https://talvora.invalid/claude-code-plugin";

const PROFILES = [
  { value: "verbatim" as const, label: "Verbatim", hint: "You review every correction. Punctuation-only changes are dropped." },
  { value: "clean" as const, label: "Clean", hint: "Vocabulary fixes and swapped words apply; you can undo them. Other changes wait for you." },
];

function clipboardWrite(text: string): Promise<void> {
  if (!navigator.clipboard) return Promise.reject(new Error("no clipboard"));
  return navigator.clipboard.writeText(text);
}

// A button that copies a text and reads "Copied" for a moment after it succeeded.
function CopyButton({ text, label }: { text: string; label: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return (
    <button
      type="button"
      className="btn btn-tiny"
      onClick={() =>
        void clipboardWrite(text).then(
          () => {
            setCopied(true);
            if (timer.current) clearTimeout(timer.current);
            timer.current = setTimeout(() => setCopied(false), 1500);
          },
          () => {},
        )
      }
    >
      {copied ? "Copied" : label}
    </button>
  );
}

const STATUS_TONES: Record<string, string> = { ok: "assistant-status-ok", refused: "assistant-status-refused", error: "assistant-status-error" };

function ActivityList({ jobNames }: { jobNames: ReadonlyMap<string, string> }) {
  const activity = useQuery({ ...assistantActivityQuery(), select: (d) => (Array.isArray(d) ? d : []) });
  const entries = activity.data ?? [];
  return (
    <Section title="Activity">
      <p className="muted">Kept on this computer only.</p>
      {activity.isError ? <Problem text={errorText(activity.error)} /> : null}
      {entries.length === 0 ? (
        <p className="muted">No requests yet.</p>
      ) : (
        <ul className="assistant-activity" data-testid="assistant-activity" tabIndex={0} aria-label="Assistant requests">
          {entries.map((e, i) => (
            <li key={`${e.at_ms}-${i}`} className="assistant-entry">
              <div className="assistant-entry-head">
                <strong>{toolLabel(e.tool)}</strong>
                <span className={`assistant-status ${STATUS_TONES[e.status] ?? ""}`}>{e.status}</span>
                <span className="muted">{new Date(e.at_ms).toLocaleString()}</span>
              </div>
              <div className="muted">{entryLine(e, jobNames)}</div>
              {e.note ? <div>{e.note}</div> : null}
              {e.edits && e.edits.length > 0 ? (
                <details>
                  <summary>{editSummary(e.edits)}</summary>
                  <ul className="assistant-edits">
                    {e.edits.map((edit, k) => (
                      <li key={k}>{editLine(edit)}</li>
                    ))}
                  </ul>
                </details>
              ) : null}
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

export function AssistantSettings() {
  const client = useQueryClient();
  const accessQuery = useQuery(assistantAccessQuery());
  const folders = useQuery({ ...foldersQuery(), select: (d) => (Array.isArray(d) ? d : []) });
  const jobs = useQuery(jobsQuery());
  const bundle = useQuery(assistantExtensionPathQuery());
  const server = useQuery(assistantServerPathQuery());
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [added, setAdded] = useState<"ok" | "failed" | null>(null);
  const access = accessOf(accessQuery.data);
  const [command, setCommand] = useState(access.follow_up_command);
  const commandId = useId();
  const mainHint = useId();

  // The field follows the stored command whenever a new record arrives.
  useEffect(() => setCommand(access.follow_up_command), [access.follow_up_command]);

  // Until the stored record has been read, nothing can be changed: a change sends the whole
  // record, and one made over the defaults shown after a failed read would overwrite it.
  const busy = accessQuery.data === undefined || saving;
  const change = async <K extends keyof AccessRecord>(key: K, value: AccessRecord[K]) => {
    const current = client.getQueryData(assistantKeys.assistantAccess());
    if (current === undefined) return;
    const next: AccessRecord = { ...accessOf(current), [key]: value };
    setSaving(true);
    setError(null);
    try {
      const stored = await setAssistantAccess(next);
      client.setQueryData(assistantKeys.assistantAccess(), stored ?? next);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const folderList = folders.data ?? [];
  const rows = folderRows(folderList, access.folder_ids);
  const jobNames = new Map((jobs.data ?? []).map((i) => [i.job.id, i.job.name]));
  const bundlePath = typeof bundle.data === "string" && bundle.data !== "" ? bundle.data : null;
  const serverPath = typeof server.data === "string" && server.data !== "" ? server.data : null;

  return (
    <Category
      id="assistants"
      label="AI assistants"
      hint="Let outside assistants like Claude or ChatGPT use Morvane: transcribe files and search the folders you choose. Off until you turn it on."
    >
      <label className="check llm-switch">
        <input
          type="checkbox"
          role="switch"
          checked={access.enabled}
          disabled={busy}
          aria-describedby={mainHint}
          onChange={(e) => void change("enabled", e.target.checked)}
        />
        <span>
          Allow AI assistants
          <span className="check-hint" id={mainHint}>
            For Claude Code with the{" "}
            <button type="button" className="link-button assistant-inline-link" onClick={() => void openUrl(PLUGIN_PAGE).catch(() => {})}>
              Morvane plug-in
            </button>
            , Claude desktop, ChatGPT, Codex or Copilot. Assistants get text, never audio.
          </span>
        </span>
      </label>
      {accessQuery.isError ? <Problem text={errorText(accessQuery.error)} /> : null}

      {access.enabled ? (
        <>
          <Section title="What assistants can see">
            <p className="muted">Subfolders included. Nothing else is visible.</p>
            <label className="check">
              <input type="checkbox" checked={access.all_folders} disabled={busy} onChange={(e) => void change("all_folders", e.target.checked)} />
              <span>Everything, new folders too</span>
            </label>
            {!access.all_folders ? (
              <>
                <label className="check">
                  <input type="checkbox" checked={access.unfiled} disabled={busy} onChange={(e) => void change("unfiled", e.target.checked)} />
                  <span>Unfiled</span>
                </label>
                {folderList.length === 0 ? (
                  <p className="muted">No folders yet. Create one in the Library.</p>
                ) : (
                  <ul className="assistant-folders" aria-label="Shared folders">
                    {rows.map((r) => (
                      <li key={r.folder.id} style={{ paddingLeft: r.depth * 16 }}>
                        <label className={r.included ? "check assistant-folder-included" : "check"}>
                          <input
                            type="checkbox"
                            checked={r.checked || r.included}
                            disabled={busy || r.included}
                            onChange={(e) => void change("folder_ids", withFolder(access.folder_ids, r.folder.id, e.target.checked))}
                          />
                          <span>
                            {r.folder.name}
                            {r.included ? <span className="muted"> included</span> : null}
                          </span>
                        </label>
                      </li>
                    ))}
                  </ul>
                )}
              </>
            ) : null}
            {nothingShared(access, folderList) ? <p className="settings-warning assistant-warning">Nothing shared yet.</p> : null}
          </Section>

          <Section title="Claude desktop">
            <div className="settings-permission">
              <span className="muted">Chat and Cowork.</span>
              <button
                type="button"
                className="btn btn-tiny"
                disabled={bundlePath === null}
                onClick={() => {
                  if (bundlePath === null) return;
                  openPath(bundlePath).then(
                    () => setAdded("ok"),
                    () => setAdded("failed"),
                  );
                }}
              >
                Add
              </button>
            </div>
            {added === "ok" ? <p className="muted" role="status">Opened. Confirm in Claude desktop.</p> : null}
            {added === "failed" ? (
              <p className="error-text" role="alert">
                Couldn't open it. Is Claude desktop installed?
              </p>
            ) : null}
          </Section>

          <details className="assistant-advanced">
            <summary>
              <strong>Advanced</strong> <span className="muted">Corrections, meetings, other assistants</span>
            </summary>
            <Section title="Corrections from assistants">
              <p className="muted">Morvane, not the assistant, decides which apply.</p>
              <Choices
                legend="Correction profile"
                name="assistant-edit-profile"
                value={access.edit_profile}
                options={PROFILES}
                disabled={busy}
                onChange={(v) => void change("edit_profile", v)}
              />
            </Section>
            <Section title="Meetings">
              <label className="check">
                <input
                  type="checkbox"
                  checked={access.meeting_follow_up}
                  disabled={busy}
                  onChange={(e) => void change("meeting_follow_up", e.target.checked)}
                />
                <span>
                  Your assistant follows up on meetings
                  <span className="check-hint">It writes the enhanced notes instead of Morvane, for the meetings you share.</span>
                </span>
              </label>
              {access.meeting_follow_up ? (
                <div className="settings-indent assistant-command">
                  <label htmlFor={commandId}>When a meeting is ready, run</label>
                  <input
                    id={commandId}
                    className="input mono"
                    spellCheck={false}
                    placeholder={FOLLOW_UP_EXAMPLE}
                    value={command}
                    disabled={busy}
                    onChange={(e) => setCommand(e.target.value)}
                    onBlur={() => {
                      const trimmed = command.trim();
                      if (trimmed !== access.follow_up_command) void change("follow_up_command", trimmed);
                      else setCommand(access.follow_up_command);
                    }}
                  />
                  <p className="muted">
                    Optional. <code>{"{meeting}"}</code> becomes the meeting's id.
                  </p>
                </div>
              ) : null}
            </Section>
            {serverPath !== null ? (
              <Section title="Other assistants">
                <div className="settings-permission">
                  <span>Claude desktop</span>
                  <CopyButton text={serverConfig(serverPath)} label="Copy config" />
                </div>
                <p className="muted">
                  If Add doesn't work: the <code>mcpServers</code> entry for its config file.
                </p>
                <div className="settings-permission">
                  <span>ChatGPT, Codex, Copilot</span>
                </div>
                <p className="muted">
                  Add a local (stdio) MCP server: this command, argument <code>--mcp</code>.
                </p>
                <div className="assistant-path">
                  <code className="assistant-path-box" title={serverPath}>
                    {serverPath}
                  </code>
                  <CopyButton text={serverPath} label="Copy" />
                </div>
              </Section>
            ) : null}
          </details>
        </>
      ) : null}
      <Problem text={error} />

      <ActivityList jobNames={jobNames} />
    </Category>
  );
}
