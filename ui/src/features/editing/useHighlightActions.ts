// The highlights of the open transcript: made from the selection (the toolbar, Control-H), removed,
// recoloured and annotated from the panel. Each change shows at once and is stored after; an
// addition or deletion is recorded for Control-Z. While the editor is open its session holds them.
import { useMemo, useRef, useState } from "react";

import { errorText } from "../../ipc/invoke";
import type { JobDetail, Segment, Word } from "../jobs/detail";
import { addHighlight, deleteHighlight, updateHighlightColor, updateHighlightNote } from "./api";
import type { HighlightItem, HighlightOps } from "./HighlightsPanel";
import type { FlushRef, HighlightsRef } from "./TranscriptEditor";
import { highlightStart, selectedParts, type Highlight, type SelectedPart } from "./transcript";

// Where a point of the document selection falls: the paragraph's position and the character offset
// in its text. Points outside the text count as its start or end.
function selectionPoint(node: Node | null, offset: number): { index: number; offset: number } | null {
  if (!node) return null;
  const el = node.nodeType === Node.TEXT_NODE ? node.parentElement : (node as Element);
  const article = el?.closest<HTMLElement>("article[data-index]");
  if (!el || !article) return null;
  const index = Number(article.dataset.index);
  const length = Number(article.dataset.length);
  const piece = el.closest<HTMLElement>("[data-offset]");
  if (node.nodeType === Node.TEXT_NODE && piece) return { index, offset: Math.min(length, Number(piece.dataset.offset) + offset) };
  // A point between elements: before the first piece of the element that follows it.
  const child = node.childNodes[offset];
  if (child instanceof HTMLElement) {
    const lead = child.matches("[data-offset]") ? child : child.querySelector<HTMLElement>("[data-offset]");
    if (lead) return { index, offset: Number(lead.dataset.offset) };
  }
  const text = article.querySelector(".paragraph-text");
  if (text && (text.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_PRECEDING)) return { index, offset: 0 };
  return { index, offset: length };
}

export interface HighlightActionsInput {
  jobId: string;
  data: JobDetail | null;
  segments: Segment[];
  words: ReadonlyMap<number, readonly Word[]>;
  flushRef: FlushRef;
  highlightsRef: HighlightsRef;
  patch(fn: (d: JobDetail) => JobDetail): void;
  setProblem(message: string): void;
  onSeek(seconds: number): void;
  scrollToParagraph(index: number): void;
}

export function useHighlightActions(input: HighlightActionsInput) {
  const { jobId, data, segments, words, flushRef, highlightsRef, patch, setProblem, onSeek, scrollToParagraph } = input;
  const [jumped, setJumped] = useState<number | null>(null);
  const [hovered, setHovered] = useState<number | null>(null);
  const highlights = useMemo(() => data?.highlights ?? [], [data]);
  // Highlights removed while their creation was still on its way: they are deleted once stored.
  const droppedEarly = useRef(new Set<number>());

  const currentParts = (): SelectedPart[] => {
    const sel = window.getSelection();
    if (!sel || sel.isCollapsed || sel.rangeCount === 0) return [];
    const a = selectionPoint(sel.anchorNode, sel.anchorOffset);
    const b = selectionPoint(sel.focusNode, sel.focusOffset);
    if (!a || !b) return [];
    return selectedParts(
      segments.map((x) => ({ id: x.id, length: x.text.length })),
      a,
      b,
    );
  };

  const setHighlights = (fn: (list: Highlight[]) => Highlight[]) => {
    if (highlightsRef.current) highlightsRef.current.change(fn);
    else patch((d) => ({ ...d, highlights: fn(d.highlights ?? []) }));
  };

  // Shows the highlights at once under temporary ids and stores them, noting each stored id in
  // `stored` and swapping it in.
  const createHighlights = (made: Highlight[], stored: Map<number, number>) => {
    setHighlights((l) => [...l, ...made]);
    // A highlight over text typed a moment ago must reach the back end after that text: its saves
    // go first, and only then the highlights.
    const saved = flushRef.current?.() ?? Promise.resolve();
    const afterSaves = () => {
      for (const h of made) {
        addHighlight({ job_id: jobId, segment_id: h.segment_id, start_char: h.start_char, end_char: h.end_char, color: h.color, note: h.note }).then(
          (r) => {
            const id = r?.id;
            if (typeof id !== "number") return;
            if (droppedEarly.current.delete(h.id)) {
              deleteHighlight({ highlight_id: id, job_id: jobId }).catch((e) => console.error("[Talvora] delete highlight:", e));
              return;
            }
            stored.set(h.id, id);
            const created_at = Math.floor(Date.now() / 1000);
            setHighlights((l) => l.map((x) => (x.id === h.id ? { ...x, id, created_at } : x)));
          },
          (e) => {
            setHighlights((l) => l.filter((x) => x.id !== h.id));
            setProblem(`Couldn't add the highlight: ${errorText(e)}`);
          },
        );
      }
    };
    void saved.then(afterSaves, afterSaves);
  };

  // Creates highlights that Ctrl+Z takes away again; `undo` of the removal that they restore.
  const addMade = (list: Omit<Highlight, "id">[], record: boolean) => {
    let temp = -Date.now();
    const made = list.map((h): Highlight => ({ ...h, id: temp-- }));
    const stored = new Map<number, number>();
    createHighlights(made, stored);
    if (!record) return;
    highlightsRef.current?.record(() => {
      for (const h of made) {
        const id = stored.get(h.id);
        dropHighlights([id !== undefined ? { ...h, id } : h], false);
      }
    });
  };

  const addHighlights = (parts: SelectedPart[], color: string) =>
    addMade(
      parts.map((part) => ({ segment_id: part.segmentId, start_char: part.start, end_char: part.end, color, note: null })),
      true,
    );

  // Removes highlights at once and on the back end (a failure puts them back); recorded, Ctrl+Z
  // brings them back as they were.
  const dropHighlights = (list: Highlight[], record: boolean) => {
    if (list.length === 0) return;
    const ids = new Set(list.map((h) => h.id));
    setHighlights((l) => l.filter((x) => !ids.has(x.id)));
    for (const h of list) {
      if (h.id < 0) {
        droppedEarly.current.add(h.id);
        continue;
      }
      deleteHighlight({ highlight_id: h.id, job_id: jobId }).catch(() => setHighlights((l) => [...l, h]));
    }
    if (!record) return;
    highlightsRef.current?.record(() =>
      addMade(
        list.map(({ segment_id, start_char, end_char, color, note }) => ({ segment_id, start_char, end_char, color, note })),
        false,
      ),
    );
  };

  const highlightOps: HighlightOps = {
    setColor: (h, color) => {
      const old = h.color;
      setHighlights((l) => l.map((x) => (x.id === h.id ? { ...x, color } : x)));
      updateHighlightColor({ highlight_id: h.id, job_id: jobId, color }).catch(() =>
        setHighlights((l) => l.map((x) => (x.id === h.id ? { ...x, color: old } : x))),
      );
    },
    setNote: (h, note) => {
      const old = h.note;
      setHighlights((l) => l.map((x) => (x.id === h.id ? { ...x, note } : x)));
      updateHighlightNote({ highlight_id: h.id, job_id: jobId, note }).catch(() =>
        setHighlights((l) => l.map((x) => (x.id === h.id ? { ...x, note: old } : x))),
      );
    },
    remove: (h) => dropHighlights([h], true),
    jump: (h) => {
      setJumped(h.id);
      onSeek(h.seconds);
      const index = segments.findIndex((x) => x.id === h.segment_id);
      if (index >= 0) scrollToParagraph(index);
    },
  };

  const removeHighlights = (parts: SelectedPart[]) =>
    dropHighlights(
      highlights.filter((h) => parts.some((p) => p.segmentId === h.segment_id && h.start_char < p.end && p.start < h.end_char)),
      true,
    );

  const highlightItems: HighlightItem[] = highlights.map((h) => {
    const seg = segments.find((x) => x.id === h.segment_id);
    const text = seg ? seg.text.slice(h.start_char, h.end_char) : "";
    const seconds = seg ? highlightStart(h, seg.text, words.get(seg.id) ?? [], seg.start_seconds) : 0;
    return { ...h, text, seconds };
  });
  const active = new Set<number>([jumped, hovered].filter((x): x is number => x !== null && highlights.some((h) => h.id === x)));

  // `add` and `remove` work on the parts of the selection (currentParts); `ops` serves the panel.
  return { currentParts, add: addHighlights, remove: removeHighlights, ops: highlightOps, items: highlightItems, active, setHovered };
}
