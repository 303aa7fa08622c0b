// The notes side panel of a meeting transcript: the raw notes typed during the meeting with the
// linked prep's card, the enhanced notes a language model or an assistant wrote (with who wrote
// them, Generate and the suggested title), and the context kept on the prep.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Loader2, X } from "lucide-react";
import { useState } from "react";

import { Menu, MenuItem } from "../../components/Menu";
import { errorText } from "../../ipc/invoke";
import { enqueueDocumentJob, renameJob, transcribeAgain } from "../jobs/api";
import type { JobDetail } from "../jobs/detail";
import { linkJobToPrep, openPrepFile, saveMeetingPrep, setPrepFileLibraryJob } from "./api";
import { afterJobPrepChange, afterMeetingPrepsChange, afterPrepLinked } from "./mutations";
import { prepDateLabel } from "./prepDate";
import { ageText, authorLabel } from "./prepLogic";
import { prepKeys } from "./keys";
import { meetingPrepsQuery } from "./queries";
import type { MeetingPrep, PrepFile } from "./types";
import { enhancedOffered, nextPrepDate, nextPrepInput, shownTab, suggestedTitle, type NotesTab, type SuggestedDate } from "./meetingNotesLogic";
import { NotesEditor } from "../notes/NotesEditor";
import { type MeetingNotes } from "./useMeetingNotes";
import "./notes-panel.css";
import { afterJobsChange } from "../jobs/mutations";

const blank = (s: string | null | undefined) => !s || s.trim() === "";

export interface NotesPanelProps {
  jobId: string;
  detail: JobDetail;
  notes: MeetingNotes;
  // Asks for a generation (the view runs it through the consent question).
  onGenerate(): void;
  onClose(): void;
  // Opens a prep in the meeting view; false while a recording runs.
  onOpenPrep?(prepId: string, suggestedDate: SuggestedDate | null): boolean;
}

function PrepLinkMenu({ jobId, notes, linked, onLinked }: { jobId: string; notes: MeetingNotes; linked: boolean; onLinked(): void }) {
  const client = useQueryClient();
  const [open, setOpen] = useState(false);
  const [linking, setLinking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const list = useQuery({ ...meetingPrepsQuery(), enabled: open, select: (d) => d ?? [] });
  const link = async (prepId: string) => {
    setError(null);
    setLinking(true);
    try {
      await notes.flushRaw();
      await linkJobToPrep(jobId, prepId);
      await client.refetchQueries({ queryKey: prepKeys.meetingNotes(jobId) });
      notes.bumpNotes();
      onLinked();
      await afterPrepLinked(client, jobId);
    } catch (e) {
      setError(`Couldn't link the prep: ${errorText(e)}`);
    } finally {
      setLinking(false);
    }
  };
  return (
    <>
      <Menu
        open={open}
        onOpenChange={setOpen}
        align="end"
        trigger={
          <button type="button" className="btn btn-tiny" disabled={linking}>
            {linking ? <Loader2 size={12} className="spin" aria-hidden="true" /> : null}
            {linked ? "Change…" : "Link to prep…"}
          </button>
        }
      >
        {list.isPending ? (
          <MenuItem disabled>Loading…</MenuItem>
        ) : (list.data ?? []).length === 0 ? (
          <MenuItem disabled>No upcoming preps</MenuItem>
        ) : (
          (list.data ?? []).map((p) => (
            <MenuItem key={p.id} onSelect={() => void link(p.id)}>
              <span className="notes-prep-choice">
                <span>{p.title.trim() || "Untitled meeting"}</span>
                <span className="muted">{prepDateLabel(p.planned_at)}</span>
              </span>
            </MenuItem>
          ))
        )}
      </Menu>
      {error ? (
        <p className="error-text" role="alert">
          {error}
        </p>
      ) : null}
    </>
  );
}

function PrepFileRow({ jobId, prep, file }: { jobId: string; prep: MeetingPrep; file: PrepFile }) {
  const client = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const open = async () => {
    setError(null);
    try {
      await openPrepFile(prep.id, file.path);
    } catch (e) {
      setError(`Couldn't open ${file.display_name}: ${errorText(e)}`);
    }
  };
  const add = async () => {
    setError(null);
    try {
      const r = await enqueueDocumentJob({ path: file.path, folder_id: prep.folder_id });
      await setPrepFileLibraryJob(prep.id, file.path, r.job_id);
      void afterJobPrepChange(client, jobId);
      void afterJobsChange(client);
    } catch (e) {
      setError(`Couldn't add ${file.display_name} to the library: ${errorText(e)}`);
    }
  };
  return (
    <li className="notes-prep-file">
      <span title={file.path}>
        {file.display_name}
        {file.exists ? "" : " · Moved or deleted"}
      </span>
      <button type="button" className="btn btn-tiny" disabled={!file.exists} onClick={() => void open()}>
        Open
      </button>
      {file.library_job_id ? (
        <span className="muted">In library</span>
      ) : (
        <button type="button" className="btn btn-tiny" disabled={!file.exists} onClick={() => void add()}>
          Add to library
        </button>
      )}
      {error ? (
        <span className="error-text" role="alert">
          {error}
        </span>
      ) : null}
    </li>
  );
}

function PrepCard({ jobId, detail, notes, onOpenPrep }: { jobId: string; detail: JobDetail; notes: MeetingNotes; onOpenPrep?: NotesPanelProps["onOpenPrep"] }) {
  const client = useQueryClient();
  const prep = notes.prep;
  const [justLinked, setJustLinked] = useState(false);
  const [again, setAgain] = useState<{ running: boolean; text: string | null; error: string | null }>({ running: false, text: null, error: null });
  const [next, setNext] = useState<{ text: string | null; error: string | null }>({ text: null, error: null });
  const job = detail.job;
  const duration = typeof job.duration_seconds === "number" ? job.duration_seconds : 0;
  const created = typeof job.created_at === "number" ? job.created_at : Date.now();
  const startedAt = created - duration * 1000;

  const transcribe = async () => {
    setAgain({ running: true, text: null, error: null });
    try {
      await transcribeAgain({ jobId, engine: null });
      void afterJobsChange(client);
      setAgain({ running: false, text: "Transcribing again. The new transcript will be in the library.", error: null });
    } catch (e) {
      setAgain({ running: false, text: null, error: `Couldn't transcribe again: ${errorText(e)}` });
    }
  };

  const prepareNext = async () => {
    setNext({ text: null, error: null });
    try {
      const input = nextPrepInput(
        {
          name: job.name,
          language: typeof job.language === "string" ? job.language : null,
          folder_id: job.folder_id,
          hotwords: typeof job.hotwords_json === "string" ? job.hotwords_json : null,
          startedAt,
        },
        prep,
        notes.rawMd ?? "",
      );
      const saved = await saveMeetingPrep(input);
      void afterMeetingPrepsChange(client);
      const date = nextPrepDate(prep?.planned_at ?? null, startedAt, Date.now());
      if (!onOpenPrep || !onOpenPrep(saved.id, date)) setNext({ text: "Added to Upcoming.", error: null });
    } catch (e) {
      setNext({ text: null, error: `Couldn't prepare the next one: ${errorText(e)}` });
    }
  };

  return (
    <div className="notes-prep-card">
      <div className="notes-prep-head">
        <strong>{prep ? `Prep: ${prep.title.trim() || "Untitled meeting"}` : "No prep"}</strong>
        <PrepLinkMenu jobId={jobId} notes={notes} linked={prep !== null} onLinked={() => setJustLinked(true)} />
      </div>
      {prep && prep.files.length > 0 ? (
        <ul className="notes-prep-files">
          {prep.files.map((f) => (
            <PrepFileRow key={f.path} jobId={jobId} prep={prep} file={f} />
          ))}
        </ul>
      ) : null}
      {prep && prep.people.length > 0 ? <p className="notes-prep-people">People: {prep.people.join(", ")}</p> : null}
      {prep && justLinked ? (
        <div className="notes-prep-again">
          <span className="muted">Made without the prep's terms.</span>
          <button type="button" className="btn btn-tiny" disabled={again.running} onClick={() => void transcribe()}>
            {again.running ? <Loader2 size={12} className="spin" aria-hidden="true" /> : null}
            Transcribe again with these terms
          </button>
          {again.text ? <span className="muted" role="status">{again.text}</span> : null}
          {again.error ? <span className="error-text" role="alert">{again.error}</span> : null}
        </div>
      ) : null}
      <div className="notes-prep-next">
        <span className="muted">A series?</span>
        <button
          type="button"
          className="btn btn-tiny"
          title={prep ? "Copies the title, people, terms, folder, language and open to-dos" : "Copies the name, terms, folder, language and open to-dos"}
          onClick={() => void prepareNext()}
        >
          Prepare the next one
        </button>
        {next.text ? <span className="muted" role="status">{next.text}</span> : null}
        {next.error ? <span className="error-text" role="alert">{next.error}</span> : null}
      </div>
    </div>
  );
}

function TitleSuggestion({ jobId, title }: { jobId: string; title: string }) {
  const client = useQueryClient();
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const use = async () => {
    setError(null);
    setRunning(true);
    try {
      await renameJob(jobId, title);
      client.setQueriesData<JobDetail | null>({ queryKey: ["editor", jobId] }, (d) => (d?.job ? { ...d, job: { ...d.job, name: title } } : d));
      void afterJobsChange(client);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="notes-title-suggestion">
      <span>{`Suggested title: "${title}"`}</span>
      <button type="button" className="btn btn-tiny" disabled={running} onClick={() => void use()}>
        {running ? "Renaming…" : "Use"}
      </button>
      {error ? <p className="error-text" role="alert">{error}</p> : null}
    </div>
  );
}

const TAB_LABELS: Record<NotesTab, string> = { raw: "Raw notes", enhanced: "Enhanced notes", context: "Context" };

export function NotesPanel({ jobId, detail, notes, onGenerate, onClose, onOpenPrep }: NotesPanelProps) {
  const job = detail.job;
  const offered = enhancedOffered(notes.isMeeting, notes.enhancedMd, notes.rawMd);
  const hasEnhanced = !blank(notes.enhancedMd);
  const contextMd = notes.prep?.context_md ?? null;
  const hasContext = !blank(contextMd);
  const tab = shownTab(notes.tabChoice, { contextMd, enhancedOffered: offered, hasEnhanced });
  const tabs: NotesTab[] = offered || hasContext ? ["raw", ...(offered ? (["enhanced"] as const) : []), ...(hasContext ? (["context"] as const) : [])] : [];
  const rawBlank = blank(notes.rawMd);
  const missingNotes = notes.generateError !== null && /no meeting notes/i.test(notes.generateError);

  let byline: string | null = null;
  if (tab === "context" && notes.prep?.context_updated_at) {
    const who = authorLabel(notes.prep.context_updated_by);
    byline = who ? `by ${who}, ${ageText(notes.prep.context_updated_at)}` : `edited ${ageText(notes.prep.context_updated_at)}`;
  } else if (tab === "enhanced" && hasEnhanced && notes.enhancedAt) {
    const who = authorLabel(notes.enhancedBy);
    byline = who ? `by ${who}, ${ageText(notes.enhancedAt)}` : `generated ${ageText(notes.enhancedAt)}`;
  }
  const title = suggestedTitle(notes.enhancedMd, job.name);

  const moveTab = (e: React.KeyboardEvent, i: number) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    e.preventDefault();
    const to = tabs[(i + (e.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length];
    notes.setTabChoice(to);
    (e.currentTarget.parentElement?.querySelector(`[data-tab="${to}"]`) as HTMLElement | null)?.focus();
  };

  return (
    <aside className="side-panel notes-panel" aria-label="Notes">
      <div className="notes-panel-head">
        <h2>Notes</h2>
        {byline ? <span className="muted notes-byline">{byline}</span> : null}
        {tab === "enhanced" && !rawBlank ? (
          <button type="button" className="btn btn-tiny" disabled={notes.generating} onClick={onGenerate}>
            {notes.generating ? <Loader2 size={12} className="spin" aria-hidden="true" /> : null}
            {notes.generating ? "Generating…" : hasEnhanced ? "Regenerate" : "Generate"}
          </button>
        ) : null}
        {notes.generating ? (
          <button type="button" className="btn btn-tiny btn-ghost" onClick={notes.cancelGenerate}>
            Cancel
          </button>
        ) : null}
        <button type="button" className="btn btn-icon btn-tiny btn-ghost" aria-label="Close notes panel" title="Close notes panel" onClick={onClose}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      {tabs.length > 0 ? (
        <div className="notes-tabs" role="tablist" aria-label="Notes">
          {tabs.map((t, i) => (
            <button
              key={t}
              type="button"
              role="tab"
              data-tab={t}
              id={`notes-tab-${t}`}
              aria-controls="notes-tab-body"
              aria-selected={tab === t}
              tabIndex={tab === t ? 0 : -1}
              className={tab === t ? "notes-tab notes-tab-on" : "notes-tab"}
              onClick={() => notes.setTabChoice(t)}
              onKeyDown={(e) => moveTab(e, i)}
            >
              {TAB_LABELS[t]}
            </button>
          ))}
        </div>
      ) : null}
      <div className="notes-tab-body" id="notes-tab-body" role={tabs.length > 0 ? "tabpanel" : undefined} aria-labelledby={tabs.length > 0 ? `notes-tab-${tab}` : undefined}>
        {tab === "raw" ? (
          <>
            <PrepCard jobId={jobId} detail={detail} notes={notes} onOpenPrep={onOpenPrep} />
            {notes.rawLoading ? (
              <p className="muted">Loading notes…</p>
            ) : (
              <NotesEditor key={`raw:${jobId}:${notes.notesEpoch}`} label="Raw notes" markdown={notes.rawMd ?? ""} placeholder="Notes…" onChange={notes.rawChanged} />
            )}
          </>
        ) : tab === "context" ? (
          <NotesEditor
            key={`context:${notes.prep?.id ?? ""}:${notes.assistantEpoch}`}
            label="Context"
            markdown={contextMd ?? ""}
            placeholder="No context yet."
            readOnly={!notes.prep}
            onChange={notes.contextChanged}
          />
        ) : missingNotes ? (
          <p className="muted" role="status">
            {notes.generateError}
          </p>
        ) : hasEnhanced ? (
          <>
            <NotesEditor
              key={`enhanced:${jobId}:${notes.assistantEpoch}`}
              label="Enhanced notes"
              markdown={notes.enhancedMd ?? ""}
              placeholder="No enhanced notes yet."
              onChange={notes.enhancedChanged}
            />
            {title ? <TitleSuggestion jobId={jobId} title={title} /> : null}
          </>
        ) : notes.followUp === "waiting" ? (
          <p className="muted">
            Waiting for your assistant. In Claude Code, run <code>/morvane:follow-up</code>.
          </p>
        ) : (
          <p className="muted">No enhanced notes yet.</p>
        )}
      </div>
    </aside>
  );
}
