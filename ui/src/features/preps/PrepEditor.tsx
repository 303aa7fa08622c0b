// The meeting prep editor: the header (title, planned date, folder, delete) and the right-hand
// column of panels (files, context, people, vocabulary, language) over a session of
// `usePrepSession`. The meeting view shows them around its notes editor, which holds the agenda,
// tells the session of every agenda change, and flushes the session before a recording starts.
import { useQuery } from "@tanstack/react-query";
import { Calendar, FileText, Paperclip, Trash2, X } from "lucide-react";
import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent, type ReactNode } from "react";

import { Dialog } from "../../components/Dialog";
import { openDialog } from "../../ipc/framework";
import { dropTargets } from "../../roots/main/dropTargets";
import { DOCUMENT_FILTER, fileKind } from "../../roots/main/files";
import { LANGUAGES, languageByCode } from "../jobs/languages";
import type { Folder } from "../library/api";
import { foldersQuery } from "../library/queries";
import { speechModelsQuery } from "../models/queries";
import { NotesEditor } from "../notes/NotesEditor";
import { unwritableTermsQuery } from "../vocabulary/queries";
import { VocabularyField } from "../vocabulary/VocabularyField";
import { CandidateChips } from "../vocabulary/CandidatePicker";
import type { Candidate } from "../vocabulary/viewLogic";
import {
  addPeople,
  authorLabel,
  fieldTerms,
  fromLocalInput,
  nextHalfHour,
  plural,
  termCount,
  toLocalInput,
} from "./prepLogic";
import type { SuggestedDate } from "./meetingNotesLogic";
import { prepDateLabel } from "./prepDate";
import type { PrepSession } from "./usePrepSession";
import "./preps.css";

export { usePrepSession, type PrepSession } from "./usePrepSession";

// Folders in tree order (roots by name, each folder's children by name right after it), indented by
// two spaces per level.
export function folderOptions(folders: readonly Folder[]): { id: string; label: string }[] {
  const out: { id: string; label: string }[] = [];
  const byName = (a: Folder, b: Folder) => a.name.localeCompare(b.name);
  const walk = (parent: string | null, depth: number) => {
    for (const f of folders.filter((x) => (x.parent_id ?? null) === parent).sort(byName)) {
      out.push({ id: f.id, label: "  ".repeat(depth) + f.name });
      walk(f.id, depth + 1);
    }
  };
  walk(null, 0);
  return out;
}

export interface PrepHeaderProps {
  session: PrepSession;
  // The date a follow-up prep of a series is offered (milliseconds), when the layout has one.
  suggestedDate?: SuggestedDate | null;
  // After the prep was deleted.
  onLeave(): void;
}

export function PrepHeader({ session, suggestedDate = null, onLeave }: PrepHeaderProps) {
  const p = session.prep;
  const folders = useQuery(foldersQuery());
  const [confirming, setConfirming] = useState(false);
  if (!p) return null;
  return (
    <header className="prep-header">
      <input
        className="prep-title"
        aria-label="Meeting title"
        placeholder="Untitled meeting"
        value={p.title}
        autoFocus={p.title === ""}
        onChange={(e) => session.update({ title: e.target.value })}
      />
      <div className="prep-header-row">
        <Calendar size={14} aria-hidden="true" />
        {p.planned_at === null ? (
          <>
            <button type="button" className="btn btn-tiny" onClick={() => session.update({ planned_at: nextHalfHour(new Date()).getTime() })}>
              Add date
            </button>
            {suggestedDate !== null ? (
              <button
                type="button"
                className="btn btn-tiny"
                title="Same time as the last meeting in this series"
                onClick={() => session.update({ planned_at: suggestedDate.at })}
              >
                {`+${plural(suggestedDate.weeks, "week", "weeks")} · ${prepDateLabel(suggestedDate.at)}`}
              </button>
            ) : null}
          </>
        ) : (
          <>
            <input
              type="datetime-local"
              className="input prep-date"
              aria-label="Planned date and time"
              value={toLocalInput(p.planned_at)}
              onChange={(e) => {
                const ms = fromLocalInput(e.target.value);
                if (ms !== null) session.update({ planned_at: ms });
              }}
            />
            <button type="button" className="btn btn-tiny" title="No date" onClick={() => session.update({ planned_at: null })}>
              Remove the date
            </button>
          </>
        )}
        <select
          className="input prep-folder"
          aria-label="Folder"
          value={p.folder_id ?? ""}
          onChange={(e) => session.update({ folder_id: e.target.value === "" ? null : e.target.value })}
        >
          <option value="">Unfiled</option>
          {folderOptions(folders.data ?? []).map((f) => (
            <option key={f.id} value={f.id}>
              {f.label}
            </option>
          ))}
        </select>
        <span className="prep-header-gap" />
        {confirming ? (
          <span className="prep-confirm" role="group" aria-label="Delete this prep?">
            <span>Delete this prep?</span>
            <button
              type="button"
              className="btn btn-tiny btn-danger"
              onClick={() => {
                setConfirming(false);
                void session.remove().then(onLeave);
              }}
            >
              Delete
            </button>
            <button type="button" className="btn btn-tiny" autoFocus onClick={() => setConfirming(false)}>
              Keep
            </button>
          </span>
        ) : (
          <button type="button" className="btn btn-tiny btn-ghost" onClick={() => setConfirming(true)}>
            <Trash2 size={13} aria-hidden="true" />
            Delete prep
          </button>
        )}
      </div>
    </header>
  );
}

function Panel({ title, action, children }: { title: string; action?: ReactNode; children: ReactNode }) {
  return (
    <section className="prep-panel" aria-label={title}>
      <div className="prep-panel-head">
        <h2>{title}</h2>
        {action}
      </div>
      {children}
    </section>
  );
}

function FilesPanel({ session }: { session: PrepSession }) {
  const p = session.prep!;
  const area = useRef<HTMLDivElement>(null);
  const [hover, setHover] = useState(false);
  const attachRef = useRef(session.attach);
  attachRef.current = session.attach;
  useEffect(() => {
    if (!area.current) return;
    return dropTargets.register({
      element: area.current,
      accepts: (paths) => paths.length > 0 && paths.every((x) => fileKind(x) === "document" || fileKind(x) === "subtitle"),
      drop: (paths) => void attachRef.current([...paths]),
      hover: setHover,
    });
  }, []);
  const pick = async () => {
    try {
      const chosen = await openDialog({ multiple: true, directory: false, filters: [DOCUMENT_FILTER] });
      const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      if (paths.length > 0) await session.attach(paths);
    } catch (e) {
      console.error("prep: file dialog failed", e);
    }
  };
  const empty = p.files.length === 0 && session.reading.length === 0;
  return (
    <Panel
      title="Files"
      action={
        <button type="button" className="btn btn-tiny" onClick={() => void pick()}>
          <Paperclip size={13} aria-hidden="true" />
          Add file…
        </button>
      }
    >
      <div
        ref={area}
        className={`prep-drop${empty ? " prep-drop-empty" : ""}${hover ? " prep-drop-hover" : ""}`}
        title="PDF, Word, text, Markdown or subtitles"
      >
        {empty ? <p className="muted">Drop files here</p> : null}
        <ul className="prep-files">
          {p.files.map((f) => (
            <li key={f.path} className="prep-file">
              <FileText size={14} aria-hidden="true" />
              <span className="prep-file-name" title={f.path}>
                {f.display_name}
              </span>
              <span className="muted prep-file-meta">
                {plural(f.terms?.length ?? 0, "term", "terms")}
                {f.exists ? "" : " · Moved or deleted"}
                {f.library_job_id ? " · In library" : ""}
              </span>
              <span className="prep-file-actions">
                <button type="button" className="btn btn-tiny" disabled={!f.exists} onClick={() => void session.open(f)}>
                  Open
                </button>
                {f.library_job_id ? null : (
                  <button type="button" className="btn btn-tiny" disabled={!f.exists} onClick={() => void session.addToLibrary(f)}>
                    Add to library
                  </button>
                )}
                <button type="button" className="btn btn-tiny" onClick={() => void session.detach(f)}>
                  Remove
                </button>
              </span>
            </li>
          ))}
          {session.reading.map((path) => (
            <li key={`reading:${path}`} className="prep-file muted" role="status">
              Reading {path.split(/[\\/]/).pop()}…
            </li>
          ))}
        </ul>
      </div>
      {session.fileError ? (
        <p className="error-text" role="alert">
          {session.fileError}
        </p>
      ) : null}
    </Panel>
  );
}

function ContextPanel({ session }: { session: PrepSession }) {
  const p = session.prep!;
  if (p.context_md.trim() === "") return null;
  const author = authorLabel(p.context_updated_by);
  const date = p.context_updated_at ? new Date(p.context_updated_at).toLocaleDateString() : null;
  return (
    <Panel title="Context">
      {date ? <p className="muted prep-byline">{author ? `by ${author}, ${date}` : `edited ${date}`}</p> : null}
      <NotesEditor key={`${p.id}:${session.reload}`} label="Context" markdown={p.context_md} placeholder="No context yet." onChange={session.setContext} />
    </Panel>
  );
}

function PeoplePanel({ session }: { session: PrepSession }) {
  const p = session.prep!;
  const [text, setText] = useState("");
  const commit = (typed: string) => {
    setText("");
    const next = addPeople(p.people, typed);
    if (next.length !== p.people.length) session.setPeople(next);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" || e.key === ",") {
      e.preventDefault();
      commit(text);
    } else if (e.key === "Backspace" && text === "" && p.people.length > 0) {
      session.setPeople(p.people.slice(0, -1));
    }
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData("text");
    if (!/[,;\n\r\t]/.test(pasted)) return;
    e.preventDefault();
    commit(text + pasted);
  };
  return (
    <Panel title="People">
      <div className="prep-people">
        {p.people.map((name) => (
          <span key={name} className="chip">
            {name}
            <button
              type="button"
              className="chip-remove"
              aria-label={`Remove ${name}`}
              onClick={() => session.setPeople(p.people.filter((x) => x !== name))}
            >
              <X size={12} aria-hidden="true" />
            </button>
          </span>
        ))}
        <input
          className="input prep-people-input"
          aria-label="Add people"
          placeholder={p.people.length === 0 ? "Add names" : undefined}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
          onPaste={onPaste}
          onBlur={() => text.trim() && commit(text)}
        />
      </div>
    </Panel>
  );
}

function SuggestionsDialog({ session, markUnwritable, onClose }: { session: PrepSession; markUnwritable: boolean; onClose(): void }) {
  const suggestions = session.prep!.vocabulary.filter((t) => t.source === "suggested");
  const [selected, setSelected] = useState(() => new Set(suggestions.filter((t) => t.ticked).map((t) => t.term)));
  const terms = suggestions.map((t) => t.term);
  const unwritable = useQuery({ ...unwritableTermsQuery(terms, true), enabled: markUnwritable && terms.length > 0 });
  const marked = new Set(markUnwritable ? (unwritable.data ?? []) : []);
  const candidates = suggestions.map(
    (t): Candidate => ({ term: t.term, kind: (t.kind as Candidate["kind"]) ?? "word", count: t.count ?? 0 }),
  );
  return (
    <Dialog
      open
      wide
      onOpenChange={(o) => !o && onClose()}
      title="Suggested terms"
      description="From the files and notes."
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="btn btn-primary"
            onClick={() => {
              session.chooseSuggestions(selected);
              onClose();
            }}
          >
            {`Use ${plural(selected.size, "term", "terms")}`}
          </button>
        </>
      }
    >
      <div role="group" aria-label="Suggested terms">
        <CandidateChips candidates={candidates} selected={selected} setSelected={setSelected} marked={marked} where="in the files and notes" />
      </div>
    </Dialog>
  );
}

function VocabularyPanel({ session, markUnwritable }: { session: PrepSession; markUnwritable: boolean }) {
  const p = session.prep!;
  const [reviewing, setReviewing] = useState(false);
  const unticked = p.vocabulary.filter((t) => t.source === "suggested" && !t.ticked).length;
  return (
    <Panel title="Vocabulary">
      <VocabularyField
        inputId="prep-vocabulary"
        terms={fieldTerms(p.vocabulary)}
        onChange={session.setFieldTerms}
        seedGlobal={false}
        markUnwritable={markUnwritable}
        onDocument={(path) => void session.attach([path])}
      />
      <p className="muted prep-term-count">
        {plural(termCount(p.people, p.vocabulary), "term", "terms")}
        {unticked > 0 ? (
          <>
            {" · "}
            <button type="button" className="link-button" onClick={() => setReviewing(true)}>
              Review {unticked} more
            </button>
          </>
        ) : null}
      </p>
      {reviewing ? <SuggestionsDialog session={session} markUnwritable={markUnwritable} onClose={() => setReviewing(false)} /> : null}
    </Panel>
  );
}

function LanguagePanel({ session }: { session: PrepSession }) {
  const p = session.prep!;
  const detected = session.detectedLanguage;
  const detectedName = detected ? (languageByCode(detected)?.english ?? detected.toUpperCase()) : null;
  return (
    <Panel title="Language">
      <select
        className="input"
        aria-label="Meeting language"
        value={p.language ?? ""}
        onChange={(e) => session.update({ language: e.target.value === "" ? null : e.target.value })}
      >
        <option value="">Automatic detection</option>
        {LANGUAGES.map((l) => (
          <option key={l.code} value={l.code}>
            {l.native === l.english ? l.native : `${l.native} (${l.english})`}
          </option>
        ))}
      </select>
      {detected && detected !== p.language ? (
        <p className="muted">
          Looks like {detectedName}.{" "}
          <button type="button" className="link-button" onClick={() => session.update({ language: detected })}>
            Use {detectedName}
          </button>
        </p>
      ) : null}
    </Panel>
  );
}

const PARAKEET_FALLBACK: readonly string[] = [];

export function PrepPanels({ session }: { session: PrepSession }) {
  const speech = useQuery(speechModelsQuery());
  const s = speech.data;
  const lang = session.prep?.language ?? null;
  const markUnwritable =
    s?.engine === "parakeet" && s?.parakeet?.installed === true && (lang === null || (s.parakeet_languages ?? PARAKEET_FALLBACK).includes(lang));
  if (!session.prep) return null;
  return (
    <aside className="prep-panels" aria-label="Prep">
      <FilesPanel session={session} />
      <ContextPanel session={session} />
      <PeoplePanel session={session} />
      <VocabularyPanel session={session} markUnwritable={markUnwritable} />
      <LanguagePanel session={session} />
    </aside>
  );
}
