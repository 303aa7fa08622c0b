// The editable transcript: one paragraph per segment with its time button and speaker chip, the
// words and highlights drawn as decorations, and every change saved through the editing session.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { createEditor, Text, type NodeEntry, type Range } from "slate";
import { withHistory } from "slate-history";
import { Editable, ReactEditor, Slate, withReact, type RenderElementProps, type RenderLeafProps } from "slate-react";

import { isMacPlatform, usePrefs } from "../../prefs";
import { getJob } from "../jobs/api";
import type { JobDetail, Segment, Speaker } from "../jobs/detail";
import { jobKeys } from "../jobs/keys";
import {
  deleteAcrossSegments,
  deleteHighlight,
  mergeSegments,
  pruneOrphanSpeakers,
  splitSegment,
  updateSegment,
  updateSegmentSpeaker,
} from "./api";
import { withTranscript, type ParagraphElement } from "./document";
import { editorKeys } from "./keys";
import { EditorSession, type FailureKind, type SessionApi } from "./session";
import { SpeakerChip, type SpeakerOps } from "./SpeakerChip";
import { editorPieces, paragraphAtTime, paragraphTime, wordForOffset, wordIndexAt } from "./transcript";

import "./editor.css";

export const sessionApi: SessionApi = {
  updateSegment,
  splitSegment,
  mergeSegments,
  deleteAcrossSegments,
  deleteHighlight,
  updateSegmentSpeaker,
  getJob,
};

export interface EditorProps {
  jobId: string;
  refreshKey: number;
  detail: JobDetail;
  readOnly?: boolean;
  offered: Speaker[];
  speakerOps(segment: Segment, session: EditorSession): SpeakerOps;
  onFailure(kind: FailureKind, message: string): void;
  onSeek(seconds: number): void;
  // Playback, when the owner has it: the media time and whether it is playing.
  currentTimeMs?: number | null;
  playing?: boolean;
  // How paragraph times are labelled (the job's timecode settings); minutes and seconds otherwise.
  formatTime?(seconds: number): string;
  // A paragraph to bring to the centre once, and the word to mark in it.
  scrollTo?: { segmentId: number; seconds: number } | null;
  api?: SessionApi;
}

// The word holding `seconds`, else the last one starting before it.
function wordBefore(words: readonly { start: number; end: number }[], seconds: number): number {
  const inside = wordIndexAt(words, seconds);
  if (inside >= 0) return inside;
  let best = -1;
  words.forEach((w, i) => {
    if (w.start <= seconds) best = i;
  });
  return best;
}

export function TranscriptEditor(props: EditorProps) {
  const { jobId, refreshKey, detail, readOnly = false, onSeek } = props;
  const client = useQueryClient();
  const [tick, setTick] = useState(0);
  const latest = useRef(props);
  latest.current = props;
  const sessionRef = useRef<EditorSession | null>(null);
  const editor = useMemo(() => withTranscript(withHistory(withReact(createEditor())), () => sessionRef.current), []);
  const session = useMemo(() => {
    const s = new EditorSession(
      editor,
      jobId,
      props.api ?? sessionApi,
      {
        failure: (kind, message) => latest.current.onFailure(kind, message),
        patch: (fn) => client.setQueryData<JobDetail | null>(editorKeys.editor(jobId, refreshKey), (d) => (d ? fn(d) : d)),
        invalidate: () => void client.invalidateQueries({ queryKey: editorKeys.editor(jobId, refreshKey) }),
        invalidateJobs: () => void client.invalidateQueries({ queryKey: jobKeys.jobs() }),
        redraw: () => setTick((t) => t + 1),
      },
      detail,
      readOnly,
    );
    sessionRef.current = s;
    return s;
    // One session per editor: the owner renews the editor for another job, language or generation.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editor]);

  // Refreshed data of the same job.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    session.sync(detail);
    setTick((t) => t + 1);
  }, [detail, session]);

  // Saving: Control/Command-S anywhere, leaving the window, unloading the page, closing the editor.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key.toLowerCase() !== "s" || !(isMacPlatform() ? e.metaKey : e.ctrlKey) || e.shiftKey || e.altKey) return;
      e.preventDefault();
      void session.flush();
    };
    const flush = () => void session.flush();
    window.addEventListener("keydown", onKey);
    window.addEventListener("blur", flush);
    window.addEventListener("beforeunload", flush);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", flush);
      window.removeEventListener("beforeunload", flush);
      void session.close();
    };
  }, [session]);

  // Speakers no paragraph refers to any more go when the editor opens.
  useEffect(() => {
    if (readOnly) return;
    pruneOrphanSpeakers({ job_id: jobId }).then(
      (r) => {
        if (((r as { removed?: number } | null)?.removed ?? 0) > 0) void client.invalidateQueries({ queryKey: editorKeys.editorPrefix(jobId) });
      },
      (e) => console.error("[Talvora] prune speakers:", e),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Following playback: the paragraph and the word at the media time.
  const seconds = props.currentTimeMs == null ? null : props.currentTimeMs / 1000;
  const paragraphs = editor.children as ParagraphElement[];
  const activeIndex = seconds === null ? -1 : paragraphAtTime(paragraphs, seconds);
  const activeId = activeIndex >= 0 ? paragraphs[activeIndex].segmentId : null;
  const activeWord = activeId !== null && seconds !== null ? wordIndexAt(session.words.get(activeId) ?? [], seconds) : -1;
  const marked = props.scrollTo ?? null;
  const currentId = activeId ?? marked?.segmentId ?? null;
  const currentWord = activeId !== null ? activeWord : marked ? wordBefore(session.words.get(marked.segmentId) ?? [], marked.seconds) : -1;

  const follow = useRef(true);
  const wasPlaying = useRef(false);
  useEffect(() => {
    if (props.playing && !wasPlaying.current) follow.current = true;
    wasPlaying.current = !!props.playing;
  }, [props.playing]);
  useEffect(() => {
    if (activeIndex < 0 || !follow.current) return;
    const el = document.querySelector<HTMLElement>(`article[data-segment-id="${paragraphs[activeIndex].segmentId}"]`);
    el?.scrollIntoView?.({ block: "center", behavior: "smooth" });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeIndex]);
  useEffect(() => {
    if (!marked) return;
    const el = document.querySelector<HTMLElement>(`article[data-segment-id="${marked.segmentId}"]`);
    el?.scrollIntoView?.({ block: "center", behavior: "smooth" });
  }, [marked]);

  const decorate = useCallback(
    ([node, path]: NodeEntry): Range[] => {
      if (!Text.isText(node) || path.length !== 2) return [];
      const p = editor.children[path[0]] as ParagraphElement | undefined;
      if (!p) return [];
      const id = p.segmentId;
      const plain = session.pending.has(id) || session.locallyEdited.has(id);
      const words = plain ? [] : (session.words.get(id) ?? []);
      const marks = session.highlights.filter((h) => h.segment_id === id);
      const current = id === currentId ? currentWord : -1;
      return editorPieces(node.text, words, marks, current).map((piece) => ({
        anchor: { path, offset: piece.start },
        focus: { path, offset: piece.end },
        offset: piece.start,
        ...(piece.wordStart !== null ? { wordStart: piece.wordStart } : {}),
        ...(piece.color !== null ? { color: piece.color } : {}),
        ...(piece.current ? { current: true } : {}),
      }));
    },
    // `tick` stands for the session's words and marks, which change in place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [editor, session, tick, currentId, currentWord],
  );

  const showEdited = usePrefs((p) => p.showEditedMarker);
  const lastEnd = detail.segments.length > 0 ? detail.segments[detail.segments.length - 1].end_seconds : 0;
  const hourLong = Math.max(Number(detail.job?.duration_seconds) || 0, lastEnd) >= 3600;
  const renderElement = useCallback(
    ({ attributes, children, element }: RenderElementProps) => {
      const p = element as ParagraphElement;
      const index = ReactEditor.findPath(editor, element)[0];
      const text = p.children.map((c) => c.text).join("");
      const classes = ["paragraph", index === activeIndex ? "active" : "", showEdited && p.edited ? "edited" : ""].filter(Boolean).join(" ");
      const segment: Segment = { id: p.segmentId, speaker_key: p.speakerKey, start_seconds: p.start, end_seconds: p.end, text };
      const view = latest.current;
      const time = view.formatTime ? view.formatTime(p.start) : paragraphTime(p.start, hourLong);
      return (
        <article {...attributes} className={classes} data-index={index} data-segment-id={p.segmentId} data-length={text.length}>
          <div className="paragraph-head" contentEditable={false}>
            <SpeakerChip speakerKey={p.speakerKey} offered={view.offered} readOnly={readOnly} ops={view.speakerOps(segment, session)} />
            <button
              type="button"
              className="time-button mono"
              data-paragraph={index}
              title="Jump to this point in the audio"
              aria-label={`Play from ${time}`}
              onClick={() => view.onSeek(p.start)}
            >
              {time}
            </button>
          </div>
          <div className="paragraph-text">{children}</div>
        </article>
      );
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [editor, session, activeIndex, showEdited, readOnly, props.offered, props.formatTime, tick, hourLong],
  );

  const renderLeaf = useCallback(({ attributes, children, leaf }: RenderLeafProps) => {
    const classes = [leaf.wordStart !== undefined ? "word" : "", leaf.current ? "current" : "", leaf.color ? "hl" : ""].filter(Boolean).join(" ");
    return (
      <span
        {...attributes}
        className={classes || undefined}
        data-offset={leaf.offset}
        data-start={leaf.wordStart}
        style={leaf.color ? { background: leaf.color } : undefined}
      >
        {children}
      </span>
    );
  }, []);

  // A click on a word seeks to it, except while the media plays in an editable editor (the click
  // then only places the cursor). A double click seeks and keeps the cursor instead of selecting.
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    const el = (e.target as HTMLElement).closest<HTMLElement>("[data-start]");
    if (!el || el.closest("[contenteditable=false]")) return;
    if (!readOnly && props.playing) return;
    onSeek(Number(el.dataset.start));
    if (readOnly) window.getSelection()?.removeAllRanges();
  };
  const onMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (readOnly || e.detail < 2) return;
    const el = (e.target as HTMLElement).closest<HTMLElement>("[data-start]");
    if (!el) return;
    e.preventDefault();
    onSeek(Number(el.dataset.start));
  };

  // Outside a word, a double click in an audio job's editable text seeks to the word at that place.
  const audio = (detail.job?.source_kind ?? "audio") === "audio";
  const onDoubleClick = (e: MouseEvent<HTMLDivElement>) => {
    if (readOnly || !audio) return;
    const target = e.target as HTMLElement;
    if (target.closest("[data-start]") || target.closest("[contenteditable=false]")) return;
    const sel = editor.selection;
    if (!sel) return;
    const p = editor.children[sel.anchor.path[0]] as ParagraphElement | undefined;
    if (!p || session.pending.has(p.segmentId)) return;
    const words = session.words.get(p.segmentId) ?? [];
    const at = wordForOffset(words, sel.anchor.offset);
    if (at >= 0) onSeek(words[at].start);
  };

  return (
    <Slate editor={editor} initialValue={editor.children}>
      <Editable
        className="transcript-editor"
        aria-label="Transcript text"
        readOnly={readOnly}
        spellCheck={false}
        translate="no"
        decorate={decorate}
        renderElement={renderElement}
        renderLeaf={renderLeaf}
        onClick={onClick}
        onMouseDown={onMouseDown}
        onDoubleClick={onDoubleClick}
        onWheel={() => (follow.current = false)}
        onTouchMove={() => (follow.current = false)}
      />
    </Slate>
  );
}
