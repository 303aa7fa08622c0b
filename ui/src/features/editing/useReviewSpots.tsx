// The spots to check in the transcript editor: the words the speech model was unsure of, stepped
// through with Alt and Down, Up or Enter or from the review bar, each previewed in the audio and
// stored as reviewed once corrected or passed.
import type { QueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Editor, Range as SlateRange, Transforms } from "slate";
import { ReactEditor } from "slate-react";

import { isMacPlatform } from "../../prefs";
import type { JobDetail } from "../jobs/detail";
import type { PiiMark } from "../pii/marks";
import { usePlayback } from "../playback/playback";
import { isEditableTarget } from "../playback/shortcuts";
import { setWordChecked } from "./api";
import type { ParagraphElement } from "./document";
import { ReviewBar } from "./EditorTools";
import { editorKeys } from "./keys";
import type { EditorWord } from "./realign";
import {
  CHECK_SAVE_FAILED,
  listeningSeconds,
  marksChangedBySave,
  nextSpot,
  previousSpot,
  reviewQueue,
  reviewRule,
  reviewedFrom,
  spotAtCursor,
  type QueuedSpot,
  type ReviewRule,
} from "./review";
import type { EditorSession } from "./session";
import type { EditorProps } from "./TranscriptEditor";
import type { ChunkTracker } from "./TranscriptRows";

export interface ReviewSpotsDeps {
  editor: Editor;
  session: EditorSession;
  detail: JobDetail;
  // Changes whenever the session's words change in place.
  tick: number;
  jobId: string;
  refreshKey: number;
  client: QueryClient;
  // The owner's newest props.
  latest: { current: EditorProps };
  // Filled here: told of each paragraph's words as its save goes out.
  wordsWritten: { current: (id: number, before: readonly EditorWord[], after: readonly EditorWord[]) => void };
  // Whether the view follows playback; going to a spot stops that.
  follow: { current: boolean };
  near: ChunkTracker;
  // The personal-data marks last drawn per paragraph: Alt+Enter on one outside any spot is the mark's.
  drawnMarks: { current: Map<number, PiiMark[]> };
  // The end of the last segment, in seconds.
  lastEnd: number;
}

export function useReviewSpots({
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
}: ReviewSpotsDeps) {
  // Spots to check. The rule is fixed once the words exist; reviewed marks only grow (a failed save
  // takes its marks back out).
  const playback = usePlayback();
  const rule = useRef<ReviewRule | null>(null);
  const [reviewed, setReviewed] = useState<ReadonlySet<string>>(() => reviewedFrom(detail.checked_words));
  const reviewedNow = useRef(reviewed);
  reviewedNow.current = reviewed;
  const sourceShown = session.translation === null;
  if (rule.current === null && sourceShown && [...session.words.values()].some((w) => w.length > 0)) {
    rule.current = reviewRule(typeof detail.job?.model_id === "string" ? detail.job.model_id : null, [...session.words.values()]);
  }
  const review = useMemo(() => {
    const r = rule.current;
    if (!r || !sourceShown) return { queue: [] as QueuedSpot[], flagged: 0 };
    const paragraphs = (editor.children as ParagraphElement[]).map((p) =>
      session.pending.has(p.segmentId) || session.locallyEdited.has(p.segmentId) ? null : { segmentId: p.segmentId, words: session.words.get(p.segmentId) ?? [] },
    );
    return reviewQueue(paragraphs, r, reviewed);
    // `tick` stands for the session's words, which change in place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editor, session, tick, reviewed, sourceShown]);
  const reviewNow = useRef(review);
  reviewNow.current = review;
  const spotsBySegment = useMemo(() => {
    const m = new Map<number, QueuedSpot[]>();
    for (const q of review.queue) m.set(q.segmentId, [...(m.get(q.segmentId) ?? []), q]);
    return m;
  }, [review]);

  const markReviewed = useCallback(
    (marks: readonly string[]) => {
      const fresh = [...new Set(marks)].filter((m) => !reviewedNow.current.has(m));
      if (fresh.length === 0) return;
      reviewedNow.current = new Set([...reviewedNow.current, ...fresh]);
      setReviewed(reviewedNow.current);
      const check = latest.current.checkWord ?? setWordChecked;
      const pairs = fresh.map((m) => m.split(":").map(Number) as [number, number]);
      Promise.all(pairs.map(([start_ms, end_ms]) => check({ job_id: jobId, start_ms, end_ms, checked: true }))).then(
        () =>
          client.setQueryData<JobDetail | null>(editorKeys.editor(jobId, refreshKey), (d) => {
            if (!d) return d;
            return { ...d, checked_words: [...(d.checked_words ?? []), ...pairs] };
          }),
        () => {
          const back = new Set(reviewedNow.current);
          for (const m of fresh) back.delete(m);
          reviewedNow.current = back;
          setReviewed(back);
          latest.current.onFailure("save", CHECK_SAVE_FAILED);
        },
      );
    },
    [client, jobId, refreshKey],
  );
  // A saved change inside a spot counts as its review.
  wordsWritten.current = (_id, before, after) => {
    if (rule.current && session.translation === null) markReviewed(marksChangedBySave(before, after, rule.current));
  };

  // The audio around a spot: from half a second before it to 0.3 s after it, then pause. A seek
  // away from it, or another preview, ends the preview without pausing.
  const previewEnd = useRef<(() => void) | null>(null);
  useEffect(() => () => previewEnd.current?.(), []);
  const preview = useCallback(
    (start: number, end: number) => {
      previewEnd.current?.();
      previewEnd.current = null;
      if (!playback || (detail.job?.source_kind ?? "audio") !== "audio") return;
      const until = end + 0.3;
      playback.seek(Math.max(0, start - 0.5));
      playback.play();
      let done = false;
      let unsubscribe: (() => void) | null = null;
      const stop = () => {
        done = true;
        unsubscribe?.();
        if (previewEnd.current === stop) previewEnd.current = null;
      };
      previewEnd.current = stop;
      unsubscribe = playback.subscribe((t) => {
        if (done) return;
        if (t < start - 0.75 || t > end + 1.3) stop();
        else if (t >= until) {
          playback.pause();
          stop();
        }
      });
      if (done) unsubscribe();
    },
    [playback, detail.job?.source_kind],
  );

  // Selects a range of a paragraph (putting the paragraph into the page first), focuses the text
  // and brings it to the centre.
  const selectRange = useCallback(
    (segmentId: number, start: number, end: number) => {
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
        if (i < 0) return;
        const length = Editor.string(editor, [i]).length;
        Transforms.select(editor, { anchor: { path: [i, 0], offset: Math.min(start, length) }, focus: { path: [i, 0], offset: Math.min(end, length) } });
        try {
          ReactEditor.focus(editor);
        } catch {
          // Not in the page (a test without layout): the selection is set all the same.
        }
        el.scrollIntoView?.({ block: "center", behavior: "smooth" });
      };
      place();
    },
    [editor, near],
  );
  const goToSpot = useCallback(
    (spot: QueuedSpot) => {
      selectRange(spot.segmentId, spot.startOffset, spot.endOffset);
      preview(spot.start, spot.end);
    },
    [selectRange, preview],
  );
  const cursor = useCallback(() => {
    const sel = editor.selection;
    if (!sel) return null;
    const at = SlateRange.start(sel);
    return { paragraph: at.path[0], offset: at.offset };
  }, [editor]);
  const spotMoves = useMemo(
    () => ({
      next: async () => {
        await session.flush();
        const spot = nextSpot(reviewNow.current.queue, cursor());
        if (spot) goToSpot(spot);
      },
      previous: async () => {
        await session.flush();
        const spot = previousSpot(reviewNow.current.queue, cursor());
        if (spot) goToSpot(spot);
      },
      correct: async () => {
        await session.flush();
        const at = cursor();
        const queue = reviewNow.current.queue;
        const here = spotAtCursor(queue, at);
        if (here) markReviewed(here.marks);
        const rest = here ? queue.filter((q) => q !== here) : queue;
        const spot = nextSpot(rest, at);
        if (spot) goToSpot(spot);
        else if (editor.selection) Transforms.collapse(editor, { edge: "end" });
      },
    }),
    [session, cursor, goToSpot, markReviewed, editor],
  );
  // Alt with Down, Up or Enter: next spot, previous spot, correct; taken before other handlers while
  // focus is in the transcript or in no other editable field. Alt+Enter on a personal-data mark
  // outside any spot is left to the mark's popover.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || e.isComposing) return;
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Enter") return;
      const queue = reviewNow.current.queue;
      if (queue.length === 0 || session.translation !== null) return;
      let root: HTMLElement | null = null;
      try {
        root = ReactEditor.toDOMNode(editor, editor);
      } catch {
        root = null;
      }
      const target = e.target instanceof Node ? e.target : null;
      const inEditor = !!root && !!target && root.contains(target);
      if (!inEditor && isEditableTarget(e.target)) return;
      if (e.key === "Enter" && inEditor) {
        const at = cursor();
        const onMark = at ? (drawnMarks.current.get((editor.children[at.paragraph] as ParagraphElement | undefined)?.segmentId ?? -1) ?? []).some((m) => m.start <= at.offset && at.offset <= m.end) : false;
        if (onMark && !spotAtCursor(queue, at)) return;
      }
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === "ArrowDown") void spotMoves.next();
      else if (e.key === "ArrowUp") void spotMoves.previous();
      else void spotMoves.correct();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [editor, session, cursor, spotMoves]);

  const recordingSeconds = Math.max(Number(detail.job?.duration_seconds) || 0, lastEnd);
  const reviewBar =
    sourceShown && review.flagged > 0 ? (
      <ReviewBar
        left={review.queue.length}
        flagged={review.flagged}
        listening={listeningSeconds(review.queue)}
        recording={recordingSeconds}
        isMac={isMacPlatform()}
        onNext={() => void spotMoves.next()}
        onPrevious={() => void spotMoves.previous()}
        onCorrect={() => void spotMoves.correct()}
      />
    ) : null;
  return { spotsBySegment, reviewBar };
}
