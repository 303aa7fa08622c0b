// The editable transcript: one paragraph per segment with its time button and speaker chip (the rows
// are in TranscriptRows), the words and highlights drawn as decorations, and every change saved
// through the editing session.
import { useQueryClient } from "@tanstack/react-query";
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent,
} from "react";
import { createEditor, Editor, Text, Transforms, type NodeEntry, type Operation, type Range } from "slate";
import { withHistory } from "slate-history";
import { Editable, ReactEditor, Slate, withReact, type RenderLeafProps } from "slate-react";

import { isMacPlatform, usePrefs } from "../../prefs";
import { updateSegmentTranslation } from "../analysis/api";
import { getJob } from "../jobs/api";
import type { JobDetail, Segment, Speaker } from "../jobs/detail";
import { locateEdits, tailLabel, type AssistantEdit, type LocatedEdit } from "../assistant/edits";
import { OccurrenceCache, paragraphMarks, type MentionTarget, type PiiMark, type PiiMarksInput } from "../pii/marks";
import "../pii/pii.css";
import { sweepJob } from "../search/sweep";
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
import { useFindReplace } from "./useFindReplace";
import { useReviewSpots } from "./useReviewSpots";
import { editorKeys } from "./keys";
import type { EditorWord } from "./realign";
import { EditorSession, type FailureKind, type SessionApi } from "./session";
import type { SpeakerOps } from "./SpeakerChip";
import { ChunkTracker, PARAGRAPHS_PER_CHUNK, RowContext, RowStore, renderChunk, renderParagraph, type RowContextValue } from "./TranscriptRows";
import { editorPieces, overlayPieces, paragraphAtTime, wordForOffset, wordIndexAt, type Highlight } from "./transcript";

import "./editor.css";
import { afterEditorChange, afterTranscriptChange } from "./mutations";
import { afterJobsChange } from "../jobs/mutations";

export const sessionApi: SessionApi = {
  updateSegment,
  splitSegment,
  mergeSegments,
  deleteAcrossSegments,
  deleteHighlight,
  updateSegmentSpeaker,
  getJob,
  updateSegmentTranslation,
};

export interface EditorProps {
  jobId: string;
  refreshKey: number;
  detail: JobDetail;
  readOnly?: boolean;
  offered: Speaker[];
  // Each speaker's place in the stored order: colours and S-numbers.
  speakerNumbers?: ReadonlyMap<string, number>;
  // Names the speaker chips offer with one click (the linked prep's people).
  quickNames?: readonly string[];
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
  // The shown translation's language (the paragraphs hold its texts), null for the source.
  translation?: string | null;
  onTranslationSaved?(segmentId: number, text: string): void;
  api?: SessionApi;
  // Filled by the editor: puts the cursor at an offset of a paragraph, seeks the media to the word
  // there and brings the paragraph to the centre.
  jumpRef?: { current: ((segmentId: number, charOffset: number) => void) | null };
  // Filled by the editor: saves every pending change now; settles once they are stored (or failed).
  flushRef?: { current: (() => Promise<unknown>) | null };
  // Filled by the editor: the highlights' one home while it is open (see HighlightHandle).
  highlightsRef?: { current: HighlightHandle | null };
  // The personal-data marks to draw (source language only); in the codes view the editor is
  // read-only and coded mentions show as chips.
  pii?: PiiMarksInput | null;
  // A mark was clicked, or Alt+Enter was pressed with the cursor in one (Enter or Space on a chip of
  // the codes view).
  onMention?(target: MentionTarget): void;
  // The find bar: whether it shows, a number that changes whenever it should take the focus, and
  // closing it.
  findOpen?: boolean;
  findFocus?: number;
  onFindClose?(): void;
  // An assistant's open edits by segment, to mark (source language only).
  assistantEdits?: ReadonlyMap<number, AssistantEdit[]> | null;
  // An assistant edit's mark was clicked, or Alt+Enter was pressed with the cursor in it.
  onAssistantEdit?(id: number, rect: { left: number; top: number; bottom: number }): void;
  // Stores a reviewed word span (the back end's word reviews by default).
  checkWord?(request: { job_id: string; start_ms: number; end_ms: number; checked: boolean }): Promise<unknown>;
}

export type JumpRef = NonNullable<EditorProps["jumpRef"]>;
export type FlushRef = NonNullable<EditorProps["flushRef"]>;
export type HighlightsRef = NonNullable<EditorProps["highlightsRef"]>;

// The highlights as the editor's session holds them: it moves them along with typed text and sends
// them with every save, so a change made beside it (a highlight added from the toolbar) goes through
// it, or a save under way would put its older list back. An action on them is recorded with what
// takes it back, and Ctrl+Z takes it back in its turn among the typing.
export interface HighlightHandle {
  change(fn: (list: Highlight[]) => Highlight[]): void;
  record(undo: () => void): void;
}

const STRUCTURAL: ReadonlySet<Operation["type"]> = new Set(["insert_node", "remove_node", "split_node", "merge_node", "move_node"]);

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
  const { jobId, refreshKey, detail, onSeek } = props;
  const pii = props.pii ?? null;
  const ownerReadOnly = props.readOnly ?? false;
  const readOnly = ownerReadOnly || (pii?.codes ?? false);
  const client = useQueryClient();
  const [tick, setTick] = useState(0);
  const latest = useRef(props);
  latest.current = props;
  const sessionRef = useRef<EditorSession | null>(null);
  const wordsWritten = useRef<(id: number, before: readonly EditorWord[], after: readonly EditorWord[]) => void>(() => {});
  const editor = useMemo(() => {
    const e = withTranscript(withHistory(withReact(createEditor())), () => sessionRef.current);
    e.getChunkSize = (node) => (Editor.isEditor(node) ? PARAGRAPHS_PER_CHUNK : null);
    return e;
  }, []);
  const session = useMemo(() => {
    const s = new EditorSession(
      editor,
      jobId,
      props.api ?? sessionApi,
      {
        failure: (kind, message) => latest.current.onFailure(kind, message),
        patch: (fn) => client.setQueryData<JobDetail | null>(editorKeys.editor(jobId, refreshKey), (d) => (d ? fn(d) : d)),
        invalidate: () => void afterEditorChange(client, jobId, refreshKey),
        invalidateJobs: () => void afterJobsChange(client),
        redraw: () => setTick((t) => t + 1),
        translationSaved: (id, text) => latest.current.onTranslationSaved?.(id, text),
        wordsWritten: (id, before, after) => wordsWritten.current(id, before, after),
      },
      detail,
      ownerReadOnly,
      props.translation ?? null,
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
      // The search index follows once the last saves are in.
      const sweep = () => sweepJob(session.jobId);
      void session.close().then(sweep, sweep);
    };
  }, [session]);

  const flushRef = props.flushRef;
  useEffect(() => {
    if (!flushRef) return;
    const flushNow = () => session.flush();
    flushRef.current = flushNow;
    return () => {
      if (flushRef.current === flushNow) flushRef.current = null;
    };
  }, [flushRef, session]);

  const highlightsRef = props.highlightsRef;
  useEffect(() => {
    if (!highlightsRef) return;
    const handle: HighlightHandle = {
      change: (fn) => session.changeHighlights(fn),
      record: (undo) => session.recordAction(undo),
    };
    highlightsRef.current = handle;
    return () => {
      if (highlightsRef.current === handle) highlightsRef.current = null;
    };
  }, [highlightsRef, session]);

  // Speakers no paragraph refers to any more go when the editor opens.
  useEffect(() => {
    if (ownerReadOnly) return;
    pruneOrphanSpeakers({ job_id: jobId }).then(
      (r) => {
        if ((r?.removed ?? 0) > 0) void afterTranscriptChange(client, jobId);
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

  const showEdited = usePrefs((p) => p.showEditedMarker);
  const lastEnd = detail.segments.length > 0 ? detail.segments[detail.segments.length - 1].end_seconds : 0;
  const hourLong = Math.max(Number(detail.job?.duration_seconds) || 0, lastEnd) >= 3600;
  const timecode = detail.job?.timecode_offset_enabled === true;
  const store = useMemo(() => {
    const s = new RowStore({ offered: props.offered, numbers: props.speakerNumbers, quickNames: props.quickNames, readOnly, showEdited, hourLong, timecode, formatTime: props.formatTime });
    s.setPositions(editor.children as ParagraphElement[]);
    return s;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editor]);
  useLayoutEffect(() => {
    store.setShared({ offered: props.offered, numbers: props.speakerNumbers, quickNames: props.quickNames, readOnly, showEdited, hourLong, timecode, formatTime: props.formatTime });
    store.setActive(activeId);
  });
  const [nearVersion, setNearVersion] = useState(0);
  // A short transcript goes into the page at once.
  const near = useMemo(
    () => new ChunkTracker(() => setNearVersion((v) => v + 1), editor.children.length <= 2 * PARAGRAPHS_PER_CHUNK),
    [editor],
  );
  useEffect(() => () => near.disconnect(), [near]);
  const rows = useMemo<RowContextValue>(() => ({ store, session, latest, chunks: near }), [store, session, near]);
  const onChange = useCallback(() => {
    if (findLiveRef.current && editor.operations.some((op) => op.type !== "set_selection")) setTextVersion((v) => v + 1);
    if (!editor.operations.some((op) => STRUCTURAL.has(op.type))) return;
    store.setPositions(editor.children as ParagraphElement[]);
    // The new paragraphs are in the page once this change is drawn.
    requestAnimationFrame(() => near.recount());
  }, [editor, store, near]);

  const follow = useRef(true);
  const wasPlaying = useRef(false);
  useEffect(() => {
    if (props.playing && !wasPlaying.current) follow.current = true;
    wasPlaying.current = !!props.playing;
  }, [props.playing]);
  // Brings a paragraph to the centre; one not in the page yet is put in first.
  const centre = useCallback(
    (segmentId: number) => {
      let tries = 0;
      const attempt = () => {
        const el = document.querySelector<HTMLElement>(`article[data-segment-id="${segmentId}"]`);
        if (el) {
          el.scrollIntoView?.({ block: "center", behavior: "smooth" });
          return;
        }
        near.releaseAll();
        if (++tries < 10) requestAnimationFrame(attempt);
      };
      attempt();
    },
    [near],
  );
  useEffect(() => {
    if (activeIndex < 0 || !follow.current) return;
    centre(paragraphs[activeIndex].segmentId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeIndex]);
  useEffect(() => {
    if (marked) centre(marked.segmentId);
  }, [marked, centre]);

  // Jumping to a place in the text: the cursor goes there, the media to the word holding it, and the
  // paragraph to the centre (put into the page first when it is not there yet).
  const jump = useCallback(
    (segmentId: number, charOffset: number) => {
      const index = (editor.children as ParagraphElement[]).findIndex((p) => p.segmentId === segmentId);
      if (index < 0) return;
      const p = editor.children[index] as ParagraphElement;
      const text = p.children.map((c) => c.text).join("");
      const offset = Math.max(0, Math.min(text.length, charOffset));
      const words = session.words.get(segmentId) ?? [];
      const at = session.pending.has(segmentId) ? -1 : wordForOffset(words, offset);
      latest.current.onSeek(at >= 0 ? words[at].start : p.start);
      follow.current = false;
      near.releaseAll();
      let tries = 0;
      const place = () => {
        const el = document.querySelector<HTMLElement>(`article[data-segment-id="${segmentId}"]`);
        if (!el) {
          if (++tries < 10) requestAnimationFrame(place);
          return;
        }
        const i = (editor.children as ParagraphElement[]).findIndex((x) => x.segmentId === segmentId);
        if (i >= 0) {
          const point = { path: [i, 0], offset: Math.min(offset, Editor.string(editor, [i]).length) };
          Transforms.select(editor, { anchor: point, focus: point });
          try {
            ReactEditor.focus(editor);
          } catch {
            // Not in the page (a test without layout): the selection is set all the same.
          }
        }
        el.scrollIntoView?.({ block: "center", behavior: "smooth" });
      };
      place();
    },
    [editor, session, near],
  );
  const jumpRef = props.jumpRef;
  useEffect(() => {
    if (!jumpRef) return;
    jumpRef.current = jump;
    return () => {
      if (jumpRef.current === jump) jumpRef.current = null;
    };
  }, [jumpRef, jump]);


  // Spots to check. The personal-data marks last drawn are kept to answer clicks (and Alt+Enter).
  const drawnMarks = useRef(new Map<number, PiiMark[]>());
  const { spotsBySegment, reviewBar } = useReviewSpots({
    editor,
    session,
    detail,
    tick,
    jobId,
    refreshKey,
    client,
    latest,
    wordsWritten,
    follow,
    near,
    drawnMarks,
    lastEnd,
  });


  // Find and replace.
  const { findLiveRef, setTextVersion, hitsByParagraph, findBar } = useFindReplace({
    editor,
    findOpen: props.findOpen ?? false,
    readOnly,
    findFocus: props.findFocus ?? 0,
    onFindClose: props.onFindClose,
    follow,
    centre,
  });

  // Personal-data mentions per paragraph, found again only when its text or the registry changes;
  // the marks last drawn are kept to answer clicks.
  const occurrences = useMemo(() => (pii ? new OccurrenceCache(pii) : null), [pii]);
  // Assistant edits placed per paragraph, placed again only when its text or its edits change.
  const assistantEdits = props.assistantEdits ?? null;
  const placedEdits = useRef(new Map<number, { text: string; edits: readonly AssistantEdit[]; placed: LocatedEdit[] }>());
  const editsIn = useCallback(
    (id: number, text: string): LocatedEdit[] => {
      const edits = assistantEdits?.get(id);
      if (!edits || session.translation !== null) {
        placedEdits.current.delete(id);
        return [];
      }
      const cached = placedEdits.current.get(id);
      if (cached && cached.text === text && cached.edits === edits) return cached.placed;
      const placed = locateEdits(text, edits);
      placedEdits.current.set(id, { text, edits, placed });
      return placed;
    },
    [assistantEdits, session],
  );
  const decorate = useCallback(
    ([node, path]: NodeEntry): Range[] => {
      if (!Text.isText(node) || path.length !== 2) return [];
      const p = editor.children[path[0]] as ParagraphElement | undefined;
      if (!p) return [];
      const id = p.segmentId;
      // Word spans are left off while a translation is shown: its words have no timings.
      const plain =
        session.translation !== null || session.pending.has(id) || session.locallyEdited.has(id) || (id !== currentId && !near.near(id));
      const words = plain ? [] : (session.words.get(id) ?? []);
      const marks = session.highlights.filter((h) => h.segment_id === id);
      const current = id === currentId ? currentWord : -1;
      const pm = occurrences && pii ? paragraphMarks(occurrences.get(id, node.text), pii) : [];
      if (pm.length > 0) drawnMarks.current.set(id, pm);
      else drawnMarks.current.delete(id);
      const spots = plain && (session.pending.has(id) || session.locallyEdited.has(id)) ? [] : (spotsBySegment.get(id) ?? []);
      const hits = hitsByParagraph.get(path[0]) ?? [];
      const placed = editsIn(id, node.text);
      const overlays = [
        ...spots.map((q) => ({ start: q.startOffset, end: q.endOffset, kind: "review" as const, edit: -1 })),
        ...hits.map((h) => ({ start: h.start, end: h.end, kind: h.current ? ("current" as const) : ("hit" as const), edit: -1 })),
        ...placed.map((l, k) => ({ start: l.start, end: l.end, kind: "edit" as const, edit: k })),
      ];
      return overlayPieces(editorPieces(node.text, words, marks, current, pm), overlays).map((piece) => {
        const m = piece.mark >= 0 ? pm[piece.mark] : null;
        const kinds = piece.over.map((k) => overlays[k].kind);
        const editAt = piece.over.find((k) => overlays[k].kind === "edit");
        const located = editAt !== undefined ? placed[overlays[editAt].edit] : null;
        return {
          ...(located
            ? {
                assistantEdit: located.edit.id,
                assistantApplied: located.edit.status === "applied",
                ...(located.edit.status !== "applied" && piece.end === located.end ? { assistantTail: tailLabel(located.edit) } : {}),
              }
            : {}),
          ...(kinds.includes("review") ? { review: true } : {}),
          ...(kinds.includes("hit") || kinds.includes("current") ? { findHit: true } : {}),
          ...(kinds.includes("current") ? { findCurrent: true } : {}),
          anchor: { path, offset: piece.start },
          focus: { path, offset: piece.end },
          offset: piece.start,
          ...(piece.wordStart !== null ? { wordStart: piece.wordStart } : {}),
          ...(piece.color !== null ? { color: piece.color } : {}),
          ...(piece.current ? { current: true } : {}),
          ...(m ? { pii: m.kind, piiColour: m.colour, piiMark: piece.mark } : {}),
          ...(m && m.chip !== null ? { piiHidden: true, ...(piece.start === m.start ? { piiChip: m.chip } : {}) } : {}),
        };
      });
    },
    // `tick` stands for the session's words and marks, which change in place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [editor, session, tick, currentId, currentWord, near, nearVersion, occurrences, spotsBySegment, hitsByParagraph, editsIn],
  );

  // Opens the popover of a paragraph's mark, under the mark's drawn pieces.
  const openMention = useCallback((segmentId: number, markIndex: number) => {
    const mark = drawnMarks.current.get(segmentId)?.[markIndex];
    const open = latest.current.onMention;
    if (!mark || !open) return false;
    const pieces = document.querySelectorAll<HTMLElement>(`article[data-segment-id="${segmentId}"] [data-pii-mark="${markIndex}"]`);
    let left = Infinity;
    let bottom = 0;
    for (const el of pieces) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0 && pieces.length > 1) continue;
      left = Math.min(left, r.left);
      bottom = Math.max(bottom, r.bottom);
    }
    open({ segmentId, mark, left: Number.isFinite(left) ? left : 0, bottom });
    return true;
  }, []);
  // Opens the popover of an assistant edit, under (or over) its drawn pieces.
  const openAssistantEdit = useCallback((id: number) => {
    const open = latest.current.onAssistantEdit;
    if (!open) return false;
    const pieces = document.querySelectorAll<HTMLElement>(`[data-assistant-edit="${id}"]`);
    if (pieces.length === 0) return false;
    let left = Infinity;
    let top = Infinity;
    let bottom = 0;
    for (const el of pieces) {
      const r = el.getBoundingClientRect();
      left = Math.min(left, r.left);
      top = Math.min(top, r.top);
      bottom = Math.max(bottom, r.bottom);
    }
    open(id, { left: Number.isFinite(left) ? left : 0, top: Number.isFinite(top) ? top : 0, bottom });
    return true;
  }, []);
  const mentionAt = (el: HTMLElement): boolean => {
    const piece = el.closest<HTMLElement>("[data-pii-mark]");
    const article = piece?.closest<HTMLElement>("article[data-segment-id]");
    if (!piece || !article) return false;
    return openMention(Number(article.dataset.segmentId), Number(piece.dataset.piiMark));
  };

  const renderLeaf = useCallback(
    ({ attributes, children, leaf }: RenderLeafProps) => {
      const classes = [
        leaf.wordStart !== undefined ? "word" : "",
        leaf.current ? "current" : "",
        leaf.color ? "hl" : "",
        leaf.pii ? `pii-mark pii-${leaf.pii}` : "",
        leaf.piiHidden ? "pii-hidden" : "",
        leaf.assistantEdit !== undefined ? (leaf.assistantApplied ? "assistant-mark assistant-applied" : "assistant-mark assistant-pending") : "",
        leaf.review ? "review-spot" : "",
        leaf.findHit ? "find-hit" : "",
        leaf.findCurrent ? "find-current" : "",
      ]
        .filter(Boolean)
        .join(" ");
      const style: Record<string, string> = {};
      // The current find hit is drawn in its own colour, over any highlight.
      if (leaf.color && !leaf.findCurrent) style.background = leaf.color;
      if (leaf.piiColour) style["--pii-colour"] = leaf.piiColour;
      if (leaf.piiHidden) {
        // The codes view: the original stays in the document (the editor is read-only then) but
        // only the chip shows.
        return (
          <span {...attributes} className={classes} data-offset={leaf.offset} data-pii-mark={leaf.piiMark} style={style}>
            {leaf.piiChip !== undefined ? (
              <span
                className="pii-chip pii-inline-chip"
                contentEditable={false}
                role="button"
                tabIndex={0}
                aria-label={`${leaf.piiChip}: coded mention`}
                onKeyDown={(e) => {
                  if (e.key !== "Enter" && e.key !== " ") return;
                  e.preventDefault();
                  mentionAt(e.currentTarget);
                }}
              >
                {leaf.piiChip}
              </span>
            ) : null}
            <span className="pii-original">{children}</span>
          </span>
        );
      }
      return (
        <span
          {...attributes}
          className={classes || undefined}
          data-offset={leaf.offset}
          data-start={leaf.wordStart}
          data-pii-mark={leaf.piiMark}
          data-assistant-edit={leaf.assistantEdit}
          style={Object.keys(style).length > 0 ? style : undefined}
        >
          {children}
          {leaf.assistantTail !== undefined ? (
            <span className="assistant-tail" contentEditable={false}>
              {leaf.assistantTail}
            </span>
          ) : null}
        </span>
      );
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // A click on a word seeks to it, except while the media plays in an editable editor (the click
  // then only places the cursor). A double click seeks and keeps the cursor instead of selecting.
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    // A click on a mark opens its popover; the end of a drag over text selects instead.
    if (window.getSelection()?.isCollapsed !== false && !mentionAt(e.target as HTMLElement)) {
      const mark = (e.target as HTMLElement).closest<HTMLElement>("[data-assistant-edit]");
      if (mark) openAssistantEdit(Number(mark.dataset.assistantEdit));
    }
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

  // Alt+Enter opens the popover of the mention at the cursor.
  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "Enter" || !e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const sel = editor.selection;
    if (!sel) return;
    const p = editor.children[sel.focus.path[0]] as ParagraphElement | undefined;
    const list = p ? drawnMarks.current.get(p.segmentId) : undefined;
    const at = list?.findIndex((m) => m.start <= sel.focus.offset && sel.focus.offset <= m.end) ?? -1;
    if (!p) return;
    if (at >= 0) {
      e.preventDefault();
      openMention(p.segmentId, at);
      return;
    }
    const edit = placedEdits.current.get(p.segmentId)?.placed.find((l) => l.start <= sel.focus.offset && sel.focus.offset <= l.end);
    if (edit && openAssistantEdit(edit.edit.id)) e.preventDefault();
  };

  return (
    <RowContext.Provider value={rows}>
    {reviewBar || findBar ? (
      <div className="editor-tools">
        {findBar}
        {reviewBar}
      </div>
    ) : null}
    <Slate editor={editor} initialValue={editor.children} onChange={onChange}>
      <Editable
        className="transcript-editor"
        aria-label="Transcript text"
        readOnly={readOnly}
        spellCheck={false}
        translate="no"
        decorate={decorate}
        renderElement={renderParagraph}
        renderChunk={renderChunk}
        renderLeaf={renderLeaf}
        onClick={onClick}
        onMouseDown={onMouseDown}
        onDoubleClick={onDoubleClick}
        onKeyDown={onKeyDown}
        onWheel={() => (follow.current = false)}
        onTouchMove={() => (follow.current = false)}
      />
    </Slate>
    </RowContext.Provider>
  );
}
