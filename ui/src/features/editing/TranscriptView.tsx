// The view of one finished job: header with the name (click to rename) and actions, banners about
// the media, the summary, and the transcript editor: paragraphs with their speaker and start time,
// each word seeking to its time when clicked, the text editable and saved per segment.
import { useQuery, useQueryClient, type QueryKey } from "@tanstack/react-query";
import { ArrowLeft, Eye, Loader2, MessageSquare, NotebookPen, PenLine, Search, Trash2, Wand2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";

import { Menu, MenuItem, MenuSeparator, SubMenu } from "../../components/Menu";
import { AnalysisPanel } from "../analysis/AnalysisPanel";
import { ChatPanel } from "../chat/ChatPanel";
import { NotesPanel } from "../preps/NotesPanel";
import { useMeetingNotes } from "../preps/useMeetingNotes";
import type { SuggestedDate } from "../preps/meetingNotesLogic";
import { errorText } from "../../ipc/invoke";
import { useRemoteConsentGate } from "../llm/consent";
import { TranscriptExportMenu } from "../export/JobExportMenus";
import { parseWords, type JobDetail } from "../jobs/detail";
import { PrivacyPanel } from "../pii/PrivacyPanel";
import { usePiiRun } from "../pii/run";
import { usePiiView } from "../pii/view";
import { usePiiTranscript } from "../pii/transcript";
import { useEditsInTranscript } from "../assistant/EditsInTranscript";
import { HighlightsPanel, type HighlightItem } from "./HighlightsPanel";
import { editorKeys } from "./keys";
import { editorQuery, editorTranslationsQuery } from "./queries";
import { SelectionToolbar } from "./SelectionToolbar";
import type { FailureKind } from "./session";
import { quickSpeakerNames } from "./SpeakerChip";
import { DocumentPreview } from "./DocumentPreview";
import { TranscriptEditor, type FlushRef, type HighlightsRef, type JumpRef } from "./TranscriptEditor";
import { useIndexSweep } from "../search/sweep";
import { HIGHLIGHT_COLORS, offeredSpeakers, speakerNumbers, segmentAt, summaryAge } from "./transcript";
import {
  languageMenuLabel,
  languageName,
  sourceEntryLabel,
  translatedDetail,
  translateTargets,
  withSavedTranslation,
  type TranslationRow,
} from "./translation";
import { afterTranscriptChange } from "./mutations";
import { useHeaderActions } from "./useHeaderActions";
import { useHighlightActions } from "./useHighlightActions";
import { useSpeakerActions } from "./useSpeakerActions";

const isMac = () => /mac/i.test(navigator.platform ?? "");

// Why the entries that work on the source text are disabled while a translation is shown.
const SOURCE_FIRST = "Switch to the source language first";

export interface SeekTarget {
  segmentId: number;
  seconds: number;
}

const EMPTY_TEXT: Record<string, string> = {
  audio: "No segments yet.",
  subtitle: "No subtitles found in this file.",
  document: "No text found. The file may be empty or scanned.",
};

function JobName({ name, onRename }: { name: string | null; onRename(name: string): void }) {
  const [editing, setEditing] = useState<string | null>(null);
  // Escape ends editing without committing, even if the field reports leaving as it goes.
  const cancelled = useRef(false);
  if (name === null) return <h1 className="view-title">Loading…</h1>;
  if (editing === null) {
    return (
      <h1 className="view-title">
        <button
          type="button"
          className="title-button"
          title="Click to rename"
          onClick={() => {
            cancelled.current = false;
            setEditing(name);
          }}
        >
          {name}
        </button>
      </h1>
    );
  }
  const commit = () => {
    if (cancelled.current) return;
    cancelled.current = true;
    const next = editing.trim();
    setEditing(null);
    if (next !== "" && next !== name) onRename(next);
  };
  return (
    <input
      className="input title-input"
      aria-label="Rename project"
      autoFocus
      value={editing}
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => setEditing(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
        if (e.key === "Escape") {
          cancelled.current = true;
          setEditing(null);
        }
      }}
    />
  );
}

export function TranscriptView({
  jobId,
  refreshKey,
  seekRequest,
  onBack,
  onSeek,
  currentTimeMs = null,
  currentTime,
  playing = false,
  readOnly = false,
  formatTime,
  headerExtra,
  top,
  bottom,
  onLocateMedia,
  onOpenPrep,
}: {
  jobId: string;
  refreshKey: number;
  seekRequest: SeekTarget | null;
  onBack(): void;
  // Playback is not part of this view: a click on a word asks the owner to seek there, and the owner
  // tells the media time (the playing paragraph and word are marked) and whether it plays.
  onSeek(seconds: number): void;
  currentTimeMs?: number | null;
  // The play position in seconds, as the player reports it (used when currentTimeMs is not given).
  currentTime?: number;
  playing?: boolean;
  readOnly?: boolean;
  // How times are labelled (the job's timecode settings).
  formatTime?(seconds: number): string;
  // The playback owner's pieces: header buttons, what goes above the text, the bar below it.
  headerExtra?: ReactNode;
  top?: ReactNode;
  bottom?: ReactNode;
  // Opens the dialog that links the job to its recording again (offered when the file is missing).
  onLocateMedia?(): void;
  // Opens a meeting prep in the meeting view (with the date suggested for it); false when it cannot
  // be opened because a recording runs.
  onOpenPrep?(prepId: string, suggestedDate: SuggestedDate | null): boolean;
}) {
  const client = useQueryClient();
  // A summary or a translation sends the transcript: a remote provider is asked about first.
  const consent = useRemoteConsentGate();
  const key: QueryKey = editorKeys.editor(jobId, refreshKey);
  const detail = useQuery(editorQuery(jobId, refreshKey));
  const data = detail.data ?? null;
  const segments = useMemo(() => data?.segments ?? [], [data]);
  const speakers = useMemo(() => data?.speakers ?? [], [data]);
  const offered = useMemo(() => offeredSpeakers(speakers, segments), [speakers, segments]);
  const numbers = useMemo(() => speakerNumbers(speakers), [speakers]);
  const words = useMemo(() => new Map(segments.map((s) => [s.id, parseWords(s.words_json)])), [segments]);
  const [summaryOpen, setSummaryOpen] = useState(false);
  const [chatOpen, setChatOpen] = useState(false);
  // The meeting notes panel; it and the chat never show together.
  const [notesOpen, setNotesOpen] = useState(false);
  const meetingNotes = useMeetingNotes(jobId, data);
  // The people of the linked prep, offered by the speaker chips as names.
  const prepPeople = meetingNotes.prep?.people;
  const quickNames = useMemo(() => quickSpeakerNames(prepPeople ?? [], speakers), [prepPeople, speakers]);
  // The Actions menu and its Language submenu open by hand, or from the chat's redirect.
  const [actionsOpen, setActionsOpen] = useState(false);
  const [languageOpen, setLanguageOpen] = useState(false);
  const [languageWanted, setLanguageWanted] = useState(false);
  // The submenu opens once the menu has taken focus: focus arriving in the menu after the
  // submenu opened would close it again.
  useEffect(() => {
    if (!actionsOpen || !languageWanted) return;
    const t = setTimeout(() => {
      setLanguageWanted(false);
      setLanguageOpen(true);
    }, 0);
    return () => clearTimeout(t);
  }, [actionsOpen, languageWanted]);
  const [problem, setProblem] = useState<string | null>(null);
  // The shown translation (null: the source text).
  const [lang, setLang] = useState<string | null>(null);
  useEffect(() => {
    setLang(null);
    setChatOpen(false);
    setNotesOpen(false);
    setActionsOpen(false);
    setLanguageOpen(false);
    setLanguageWanted(false);
    setSummaryOpen(false);
  }, [jobId]);
  const translationsKey = editorKeys.editorTranslations(jobId, lang, refreshKey);
  const translations = useQuery({ ...editorTranslationsQuery(jobId, lang, refreshKey), select: (d) => d ?? [] });
  const shown = useMemo(
    () => (data && lang !== null && translations.data ? translatedDetail(data, translations.data) : data),
    [data, lang, translations.data],
  );
  const translationLoading = lang !== null && translations.isPending;
  // Personal-data marks, popover, codes view and skipping: on the source language only.
  const piiMarks = usePiiTranscript(jobId, lang === null, segments);
  // The chat works on the source text: showing a translation closes it.
  const showLanguage = (code: string | null) => {
    setLang(code);
    if (code !== null) {
      setChatOpen(false);
      setNotesOpen(false);
    }
  };
  // While a translation runs the Language submenu is disabled: the menu opens without it.
  const openLanguageMenu = () => {
    setActionsOpen(true);
    if (header.translating === null) setLanguageWanted(true);
  };
  // A new generation renews the editor (after splits or merges that failed, and reflows).
  const [generation, setGeneration] = useState(0);
  // A document job opens in its Markdown preview; its source is edited in the editor.
  const [documentMode, setDocumentMode] = useState<"preview" | "source">("preview");
  useEffect(() => setDocumentMode("preview"), [jobId]);
  // The find bar over the editor; a document in preview switches to its source first.
  const [findOpen, setFindOpen] = useState(false);
  const [findFocus, setFindFocus] = useState(0);
  useEffect(() => setFindOpen(false), [jobId]);
  const openFind = () => {
    if (segments.length === 0) return;
    setDocumentMode("source");
    setFindOpen(true);
    setFindFocus((n) => n + 1);
  };
  const scroller = useRef<HTMLDivElement>(null);
  // Filled by the editor: cursor, media and view to a character offset of a paragraph.
  const jumpRef: JumpRef = useRef(null);
  // Filled by the editor: stores the changes still waiting for their save.
  const flushRef: FlushRef = useRef(null);
  // Filled by the editor: its session holds the highlights while it is open.
  const highlightsRef: HighlightsRef = useRef(null);
  // Edited paragraphs reach the search index while the transcript is open and when it closes.
  useIndexSweep(jobId);
  const jump = (segmentId: number, charOffset: number) => jumpRef.current?.(segmentId, charOffset);
  const scrollToParagraph = (index: number) =>
    scroller.current?.querySelector<HTMLElement>(`article[data-index="${index}"]`)?.scrollIntoView?.({ block: "center" });
  const job = data?.job;
  // Assistant corrections: marks, banner and popover on the source language only.
  const assistant = useEditsInTranscript(jobId, lang === null, segments, jump);
  // Personal data: the run and its progress, and the panel beside the editor.
  const pii = usePiiRun(jobId);
  const piiView = usePiiView(jobId);
  const piiActive = (pii.state?.has_registry ?? false) || pii.running;
  const piiParagraphs = useMemo(() => segments.map((s) => ({ id: s.id, text: s.text })), [segments]);
  // The marks and jumps of the panel live in the editor: a document in preview shows its source.
  const openPii = () => {
    setDocumentMode("source");
    if (piiActive) piiView.setPanelOpen(true);
    else void pii.find();
  };
  const piiJump = (segmentId: number, charOffset: number) => {
    if (jumpRef.current) {
      jump(segmentId, charOffset);
      return;
    }
    const seg = segments.find((x) => x.id === segmentId);
    if (seg) highlight.ops.jump({ id: -1, segment_id: segmentId, seconds: seg.start_seconds } as HighlightItem);
  };

  // A seek request (from a link or a click) brings its paragraph into view and marks its word.
  const scrollTo = useMemo(() => {
    if (!seekRequest || segments.length === 0) return null;
    let index = segments.findIndex((s) => s.id === seekRequest.segmentId);
    if (index < 0) index = segmentAt(segments, seekRequest.seconds);
    return { segmentId: segments[index].id, seconds: seekRequest.seconds };
    // The paragraph is looked up again only for a new request, not for every saved change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [seekRequest, segments.length > 0]);

  const reload = () => void afterTranscriptChange(client, jobId);
  const renew = async () => {
    await afterTranscriptChange(client, jobId);
    setGeneration((g) => g + 1);
  };
  const onEditorFailure = (kind: FailureKind, message: string) => {
    setProblem(message);
    if (kind === "split" || kind === "merge") void renew();
  };
  const patch = (fn: (d: JobDetail) => JobDetail) =>
    client.setQueryData<JobDetail | null>(key, (d) => (d ? fn(d) : d));

  const header = useHeaderActions({
    jobId,
    segments,
    lang,
    setLang,
    showLanguage,
    patch,
    reload,
    renew,
    meetingNotes,
    gate: consent.gate,
    openNotes: () => {
      setNotesOpen(true);
      setChatOpen(false);
    },
    onSummarized: () => setSummaryOpen(true),
  });

  const onTranslationSaved = (segmentId: number, value: string) =>
    client.setQueryData<TranslationRow[] | null>(translationsKey, (rows) => (rows ? withSavedTranslation(rows, segmentId, value) : rows));

  const highlight = useHighlightActions({
    jobId,
    data,
    segments,
    words,
    flushRef,
    highlightsRef,
    patch,
    setProblem,
    onSeek,
    scrollToParagraph,
  });

  // Command/Control-H highlights the selection in yellow; Command/Control-F opens the find bar and
  // Escape closes it.
  const latest = useRef({ currentParts: highlight.currentParts, addHighlights: highlight.add, openFind, findOpen });
  latest.current = { currentParts: highlight.currentParts, addHighlights: highlight.add, openFind, findOpen };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && latest.current.findOpen && !e.defaultPrevented) {
        setFindOpen(false);
        return;
      }
      if (e.key.toLowerCase() === "f" && (isMac() ? e.metaKey : e.ctrlKey) && !e.shiftKey && !e.altKey) {
        e.preventDefault();
        latest.current.openFind();
        return;
      }
      if (e.key.toLowerCase() !== "h" || !(isMac() ? e.metaKey : e.ctrlKey) || e.shiftKey || e.altKey) return;
      const parts = latest.current.currentParts();
      if (parts.length === 0) return;
      e.preventDefault();
      latest.current.addHighlights(parts, HIGHLIGHT_COLORS[0][1]);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const speakerOps = useSpeakerActions({ jobId, cacheKey: key, speakers, patch, reload, setProblem });

  // Arrow keys move between the paragraphs' time buttons, bringing paragraphs not drawn yet into view.
  const moveParagraphFocus = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const from = (e.target as HTMLElement).dataset?.paragraph;
    if (from === undefined) return;
    const to = Number(from) + (e.key === "ArrowDown" ? 1 : -1);
    if (to < 0 || to >= segments.length) return;
    e.preventDefault();
    scroller.current?.querySelector<HTMLElement>(`[data-paragraph="${to}"]`)?.focus();
  };

  const sourceKind = typeof job?.source_kind === "string" ? job.source_kind : "audio";
  const summary = typeof job?.summary_text === "string" && job.summary_text !== "" ? job.summary_text : null;
  const generated = typeof job?.summary_generated_at === "number" ? job.summary_generated_at : null;
  const available = data?.available_languages ?? [];

  return (
    <section className="transcript" aria-label="Transcript" data-testid="open-job" data-job-id={jobId}>
      <header className="view-header">
        <div className="view-heading">
          <button type="button" className="btn btn-ghost" onClick={onBack}>
            <ArrowLeft size={14} aria-hidden="true" />
            Library
          </button>
          <JobName name={job ? job.name : null} onRename={(n) => void header.rename(n)} />
        </div>
        <div className="header-actions">
          {pii.resultText ? (
            <span className="muted status-text" role="status" data-testid="pii-result">
              {pii.resultText}
            </span>
          ) : null}
          {pii.errorText ? (
            <span className="error-text status-text" role="alert" data-testid="pii-error">
              {pii.errorText}
            </span>
          ) : null}
          {header.reformatText ? <span className="muted status-text">{header.reformatText}</span> : null}
          {header.summarizing ? (
            <span className="muted status-text" role="status">
              <Loader2 size={14} className="spin" aria-hidden="true" /> Summarizing…
            </span>
          ) : null}
          {header.summarizing ? (
            <button type="button" className="btn btn-tiny btn-ghost" onClick={() => header.stopCall("summary")}>
              Cancel summary
            </button>
          ) : null}
          {header.summaryError ? (
            <span className="error-text status-text" role="alert">
              {header.summaryError}
            </span>
          ) : null}
          {header.enhanceError ? (
            <span className="error-text status-text" role="alert">
              {header.enhanceError}
            </span>
          ) : null}
          {header.translating ? (
            <span className="muted status-text" role="status">
              <Loader2 size={14} className="spin" aria-hidden="true" /> Translating to {languageName(header.translating)}…
            </span>
          ) : null}
          {header.translating ? (
            <button type="button" className="btn btn-tiny btn-ghost" onClick={() => header.stopCall("translation")}>
              Cancel translation
            </button>
          ) : null}
          {header.translateError ? (
            <span className="error-text status-text" role="alert">
              {header.translateError}
            </span>
          ) : null}
          {sourceKind === "document" && segments.length > 0 ? (
            <button
              type="button"
              className="btn"
              data-testid="document-mode"
              onClick={() => setDocumentMode(documentMode === "preview" ? "source" : "preview")}
            >
              {documentMode === "preview" ? <PenLine size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
              {documentMode === "preview" ? "Edit source" : "Preview"}
            </button>
          ) : null}
          <button
            type="button"
            className="btn"
            aria-pressed={findOpen}
            disabled={segments.length === 0}
            title={`Find & Replace (${isMac() ? "⌘F" : "Ctrl+F"})`}
            onClick={() => (findOpen ? setFindOpen(false) : openFind())}
          >
            <Search size={14} aria-hidden="true" />
            Find
          </button>
          {lang !== null ? (
            <span className="badge" title="Switch back under Actions → Language" data-testid="translation-badge">
              {languageName(lang)} translation
            </span>
          ) : (
            <>
              {meetingNotes.isMeeting ? (
                <button
                  type="button"
                  className="btn"
                  aria-pressed={notesOpen}
                  disabled={segments.length === 0}
                  onClick={() => {
                    setNotesOpen(!notesOpen);
                    setChatOpen(false);
                  }}
                >
                  <NotebookPen size={14} aria-hidden="true" />
                  Notes
                </button>
              ) : null}
              <button
                type="button"
                className="btn"
                aria-pressed={chatOpen}
                disabled={segments.length === 0}
                onClick={() => {
                  setChatOpen(!chatOpen);
                  setNotesOpen(false);
                }}
              >
                <MessageSquare size={14} aria-hidden="true" />
                Chat
              </button>
            </>
          )}
          <ActionsMenu
            open={actionsOpen}
            onOpenChange={(open) => {
              setActionsOpen(open);
              if (open) return;
              setLanguageOpen(false);
              setLanguageWanted(false);
            }}
            disabled={segments.length === 0}
            busy={header.reformatting || header.summarizing || pii.detecting}
            onSource={lang === null}
            summarizing={header.summarizing}
            summarized={!!summary}
            onSummarize={() => consent.gate((once) => header.summarize(once))}
            notes={
              meetingNotes.isMeeting && (meetingNotes.rawMd ?? "").trim() !== ""
                ? { generating: meetingNotes.generating, enhanced: (meetingNotes.enhancedMd ?? "").trim() !== "" }
                : null
            }
            onEnhanceNotes={header.enhanceNotes}
            piiLabel={
              piiActive
                ? pii.running
                  ? "Finding personal data…"
                  : `View PII · ${pii.codedCount} ${pii.codedCount === 1 ? "code" : "codes"}`
                : "Find personal data"
            }
            onOpenPii={openPii}
            languageLabel={languageMenuLabel(job, lang)}
            sourceLabel={sourceEntryLabel(job)}
            lang={lang}
            translating={header.translating !== null}
            languageOpen={languageOpen}
            onLanguageOpenChange={setLanguageOpen}
            available={available}
            targets={translateTargets(job)}
            onShowSource={() => setLang(null)}
            onShowLanguage={showLanguage}
            onRemoveTranslation={(code) => void header.removeTranslation(code)}
            onTranslate={(code) => consent.gate((once) => header.translate(code, once))}
            reformat={sourceKind === "audio" ? { busy: header.reformatting } : null}
            onReformat={() => void header.reformat()}
          />
          {job ? <TranscriptExportMenu job={job} redactions={data?.redactions} disabled={segments.length === 0} /> : null}
          {headerExtra}
        </div>
      </header>

      {detail.isPending || translationLoading ? (
        <p className="muted">Loading transcript…</p>
      ) : detail.isError ? (
        <p className="error-text" role="alert">
          {errorText(detail.error)}
        </p>
      ) : (
        <>
          {sourceKind === "audio" && data?.media_available === false ? (
            <div className="banner" role="status">
              <span>Media file missing. The transcript is fine.</span>
              {onLocateMedia ? (
                <button type="button" className="btn" onClick={onLocateMedia}>
                  Locate media file…
                </button>
              ) : null}
            </div>
          ) : null}
          {header.translating ? (
            <div className="banner" role="status">
              Translating to {languageName(header.translating)}… This usually takes 10–30 seconds.
            </div>
          ) : null}
          {problem ? (
            <div className="banner banner-error" role="alert">
              {problem}
              <button type="button" className="link-button" onClick={() => setProblem(null)}>
                Dismiss
              </button>
            </div>
          ) : null}
          {top}
          {assistant.banner}
          {summary ? (
            <div className="summary">
              <button type="button" className="btn btn-ghost" aria-expanded={summaryOpen} onClick={() => setSummaryOpen(!summaryOpen)}>
                AI summary{generated !== null ? ` · generated ${summaryAge(generated, Date.now())}` : ""}
              </button>
              {summaryOpen ? <p className="summary-text">{summary}</p> : null}
            </div>
          ) : null}
          {segments.length === 0 ? (
            <p className="muted">{EMPTY_TEXT[sourceKind] ?? EMPTY_TEXT.audio}</p>
          ) : (
            <div className="transcript-columns">
            <div className="paragraph-scroller" ref={scroller} data-testid="transcript-body" onKeyDown={moveParagraphFocus}>
              {sourceKind === "document" && documentMode === "preview" && shown ? (
                <DocumentPreview segments={shown.segments} redactions={lang === null ? data?.redactions : []} />
              ) : shown ? (
                <TranscriptEditor
                  key={`${jobId}:${lang ?? ""}:${refreshKey}:${generation}`}
                  jobId={jobId}
                  refreshKey={refreshKey}
                  detail={shown}
                  translation={lang}
                  onTranslationSaved={onTranslationSaved}
                  readOnly={readOnly}
                  offered={piiMarks.speakers(offered)}
                  speakerNumbers={numbers}
                  quickNames={quickNames}
                  speakerOps={speakerOps}
                  onFailure={onEditorFailure}
                  onSeek={onSeek}
                  currentTimeMs={currentTimeMs ?? (currentTime === undefined ? null : currentTime * 1000)}
                  formatTime={formatTime}
                  playing={playing}
                  scrollTo={scrollTo}
                  jumpRef={jumpRef}
                  flushRef={flushRef}
                  highlightsRef={highlightsRef}
                  pii={piiMarks.marks}
                  onMention={piiMarks.onMention}
                  assistantEdits={assistant.bySegment}
                  onAssistantEdit={assistant.onOpen}
                  findOpen={findOpen}
                  findFocus={findFocus}
                  onFindClose={() => setFindOpen(false)}
                />
              ) : null}
            </div>
            {!readOnly ? (
              <SelectionToolbar
                container={scroller}
                coding={lang === null}
                codes={piiMarks.codes}
                onHighlight={(color) => highlight.add(highlight.currentParts(), color)}
                onRemoveHighlight={() => highlight.remove(highlight.currentParts())}
                onCodeAs={(category, text) => void piiMarks.codeAs(category, text)}
                onUncode={() => {
                  const parts = highlight.currentParts();
                  window.getSelection()?.removeAllRanges();
                  void piiMarks.uncode(parts, segments);
                }}
              />
            ) : null}
            {highlight.items.length > 0 ? (
              <HighlightsPanel items={highlight.items} active={highlight.active} setHovered={highlight.setHovered} showTimes={sourceKind === "audio"} ops={highlight.ops} formatTime={formatTime} />
            ) : null}
            {data && !readOnly ? (
              <AnalysisPanel jobId={jobId} detail={data} onTranscriptChanged={() => void renew()} onJump={(segmentId, seconds, charOffset) => {
                  if (jumpRef.current) jump(segmentId, charOffset);
                  else highlight.ops.jump({ id: -1, segment_id: segmentId, seconds } as HighlightItem);
                }} />
            ) : null}
            {piiMarks.popover}
            {assistant.popover}
            {pii.state && piiActive && lang === null && piiView.panelOpen ? (
              <PrivacyPanel jobId={jobId} run={pii} paragraphs={piiParagraphs} isAudio={sourceKind === "audio"} onJump={piiJump} />
            ) : null}
            {notesOpen && data && meetingNotes.isMeeting && lang === null ? (
              <NotesPanel
                jobId={jobId}
                detail={data}
                notes={meetingNotes}
                onGenerate={header.enhanceNotes}
                onClose={() => setNotesOpen(false)}
                onOpenPrep={onOpenPrep}
              />
            ) : null}
            {chatOpen && job && lang === null ? (
              <ChatPanel
                jobId={jobId}
                jobName={job.name}
                onClose={() => setChatOpen(false)}
                onSeek={onSeek}
                onOpenFeature={(feature) => {
                  if (feature === "personal-data") openPii();
                  else if (feature === "translation") openLanguageMenu();
                }}
              />
            ) : null}
            </div>
          )}
        </>
      )}
      {bottom}
      {pii.offerDialog}
      {consent.dialog}
    </section>
  );
}

// The header's Actions menu: summary, enhanced notes, personal data, languages and reformatting.
// The actions that send or rewrite the transcript work on the source language only.
function ActionsMenu(m: {
  open: boolean;
  onOpenChange(open: boolean): void;
  disabled: boolean;
  busy: boolean;
  onSource: boolean;
  summarizing: boolean;
  summarized: boolean;
  onSummarize(): void;
  // Null when the job has no meeting notes to enhance.
  notes: { generating: boolean; enhanced: boolean } | null;
  onEnhanceNotes(): void;
  piiLabel: string;
  onOpenPii(): void;
  languageLabel: string;
  sourceLabel: string;
  lang: string | null;
  translating: boolean;
  languageOpen: boolean;
  onLanguageOpenChange(open: boolean): void;
  available: readonly string[];
  targets: readonly (readonly [string, string])[];
  onShowSource(): void;
  onShowLanguage(code: string): void;
  onRemoveTranslation(code: string): void;
  onTranslate(code: string): void;
  // Null when the job cannot be reformatted.
  reformat: { busy: boolean } | null;
  onReformat(): void;
}) {
  const sourceFirst = m.onSource ? undefined : SOURCE_FIRST;
  return (
    <Menu
      open={m.open}
      onOpenChange={m.onOpenChange}
      trigger={
        <button type="button" className="btn" disabled={m.disabled}>
          {m.busy ? <Loader2 size={14} className="spin" aria-hidden="true" /> : <Wand2 size={14} aria-hidden="true" />}
          Actions
        </button>
      }
    >
      <MenuItem disabled={m.summarizing || !m.onSource} title={sourceFirst} onSelect={m.onSummarize}>
        {m.summarizing ? "Summarizing…" : m.summarized ? "Re-summarize" : "Summarize"}
      </MenuItem>
      {m.notes ? (
        <MenuItem disabled={m.notes.generating || !m.onSource} title={sourceFirst} onSelect={m.onEnhanceNotes}>
          {m.notes.generating ? "Enhancing…" : m.notes.enhanced ? "Regenerate enhanced notes" : "Generate enhanced notes"}
        </MenuItem>
      ) : null}
      <MenuItem disabled={!m.onSource} title={sourceFirst} onSelect={m.onOpenPii}>
        {m.piiLabel}
      </MenuItem>
      <SubMenu label={m.languageLabel} disabled={m.translating} open={m.languageOpen} onOpenChange={m.onLanguageOpenChange}>
        <MenuItem checked={m.lang === null} onSelect={m.onShowSource}>
          {m.sourceLabel}
        </MenuItem>
        {m.available.map((code) => (
          <div key={code} className="menu-row">
            <MenuItem checked={m.lang === code} onSelect={() => m.onShowLanguage(code)}>
              {languageName(code)}
            </MenuItem>
            <MenuItem title={`Delete ${languageName(code)} translation`} onSelect={() => m.onRemoveTranslation(code)}>
              <Trash2 size={14} aria-hidden="true" />
              <span className="sr-only">{`Delete ${languageName(code)} translation`}</span>
            </MenuItem>
          </div>
        ))}
        <MenuSeparator />
        <SubMenu label="Translate to…">
          {m.targets.map(([code, name]) => (
            <MenuItem key={code} onSelect={() => m.onTranslate(code)}>
              {name}
            </MenuItem>
          ))}
        </SubMenu>
      </SubMenu>
      {m.reformat ? (
        <MenuItem disabled={m.reformat.busy || !m.onSource} title={m.onSource ? "Re-apply paragraph formatting" : SOURCE_FIRST} onSelect={m.onReformat}>
          {m.reformat.busy ? "Reformatting…" : "Reformat"}
        </MenuItem>
      ) : null}
    </Menu>
  );
}
