// The assistant-edit side of the transcript view: the open edits the editor marks, the banner above
// the text with its bulk decisions and "Next", and the popover of one edit.
import { DismissableLayer } from "@radix-ui/react-dismissable-layer";
import { FocusScope } from "@radix-ui/react-focus-scope";
import { Portal } from "@radix-ui/react-portal";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { errorText } from "../../ipc/invoke";
import { resolveAllAssistantEdits, resolveAssistantEdit } from "./api";
import {
  STALE_TEXT,
  bannerText,
  classLabel,
  clientName,
  documentOrder,
  editPopoverPlace,
  editsOf,
  isOpen,
  openBySegment,
  reasonText,
  type AssistantEdit,
} from "./edits";
import { assistantEditsQuery } from "./queries";
import "./assistant.css";
import { afterAssistantEditsChange } from "./mutations";
import { afterTranscriptChange } from "../editing/mutations";

export interface MarkRect {
  left: number;
  top: number;
  bottom: number;
}

export interface EditsInTranscript {
  // The open edits by segment for the editor to mark; null while a translation is shown.
  bySegment: ReadonlyMap<number, AssistantEdit[]> | null;
  onOpen(id: number, rect: MarkRect): void;
  banner: ReactNode;
  popover: ReactNode;
}

type Action = "accept" | "reject" | "undo" | "keep";

export function useEditsInTranscript(
  jobId: string,
  sourceShown: boolean,
  paragraphs: readonly { id: number; text: string }[],
  jump: (segmentId: number, offset: number) => void,
): EditsInTranscript {
  const client = useQueryClient();
  const query = useQuery({ ...assistantEditsQuery(jobId), select: editsOf });
  const edits = useMemo(() => (sourceShown ? (query.data ?? []) : []), [query.data, sourceShown]);
  const bySegment = useMemo(() => (sourceShown ? openBySegment(edits) : null), [edits, sourceShown]);
  const [error, setError] = useState<string | null>(null);
  const [target, setTarget] = useState<{ id: number; rect: MarkRect } | null>(null);
  const nextIndex = useRef(0);
  useEffect(() => {
    setTarget(null);
    setError(null);
  }, [jobId, sourceShown]);

  const after = useCallback(async () => {
    await Promise.all([
      afterAssistantEditsChange(client, jobId),
      afterTranscriptChange(client, jobId),
    ]);
  }, [client, jobId]);

  const resolve = useCallback(
    async (id: number, action: Action) => {
      setError(null);
      try {
        const r = await resolveAssistantEdit(id, action);
        if (r === "stale") setError(STALE_TEXT);
      } catch (e) {
        setError(errorText(e));
      } finally {
        await after();
      }
    },
    [after],
  );

  const resolveAll = useCallback(
    async (action: "accept" | "reject" | "keep") => {
      setError(null);
      try {
        const r = await resolveAllAssistantEdits(jobId, action);
        if ((r?.stale ?? 0) > 0) setError(STALE_TEXT);
      } catch (e) {
        setError(errorText(e));
      } finally {
        await after();
      }
    },
    [after, jobId],
  );

  const summary = bannerText(edits);
  const next = () => {
    if (!bySegment) return;
    const order = documentOrder(paragraphs, bySegment);
    if (order.length === 0) return;
    const at = order[nextIndex.current % order.length];
    nextIndex.current = (nextIndex.current + 1) % order.length;
    jump(at.segmentId, at.start);
  };

  const banner =
    summary !== null || error !== null ? (
      <div className="banner assistant-banner" role="region" aria-label={`${summary?.client ?? "Assistant"}'s corrections`}>
        {summary !== null ? <span>{summary.text}</span> : null}
        {summary !== null ? (
          <span className="assistant-banner-actions">
            <button type="button" className="btn btn-tiny" onClick={next}>
              Next
            </button>
            {summary.pending > 0 ? (
              <>
                <button type="button" className="btn btn-tiny" onClick={() => void resolveAll("accept")}>
                  Accept all
                </button>
                <button type="button" className="btn btn-tiny" onClick={() => void resolveAll("reject")}>
                  Reject all
                </button>
              </>
            ) : null}
            {summary.applied > 0 ? (
              <button type="button" className="btn btn-tiny" title="Keep the applied changes and clear their marks" onClick={() => void resolveAll("keep")}>
                Keep applied
              </button>
            ) : null}
          </span>
        ) : null}
        {error !== null ? (
          <span className="error-text" role="alert">
            {error}
          </span>
        ) : null}
      </div>
    ) : null;

  // Shown only while its edit is still open.
  const shown = target ? edits.find((e) => e.id === target.id && isOpen(e)) : undefined;
  const popover =
    target && shown ? (
      <EditPopover
        edit={shown}
        rect={target.rect}
        onClose={() => setTarget(null)}
        onAction={(action) => {
          setTarget(null);
          void resolve(shown.id, action);
        }}
      />
    ) : null;

  const onOpen = useCallback((id: number, rect: MarkRect) => setTarget({ id, rect }), []);
  return { bySegment, onOpen, banner, popover };
}

function EditPopover({ edit, rect, onClose, onAction }: { edit: AssistantEdit; rect: MarkRect; onClose(): void; onAction(a: Action): void }) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [height, setHeight] = useState(0);
  useLayoutEffect(() => setHeight(ref.current?.offsetHeight ?? 0), [edit.id]);
  // The player bar stays in view: a popover that would reach under it opens above its mark.
  const bar = document.querySelector(".player-bar")?.getBoundingClientRect().top;
  const place = editPopoverPlace(rect, height, { width: window.innerWidth, height: window.innerHeight }, bar && bar > 0 ? bar : window.innerHeight);
  const who = clientName(edit.client);
  const applied = edit.status === "applied";
  return (
    <Portal>
      <FocusScope asChild loop>
        <DismissableLayer asChild onEscapeKeyDown={onClose} onPointerDownOutside={onClose} onFocusOutside={(e) => e.preventDefault()}>
          <div
            ref={ref}
            role="dialog"
            aria-label={applied ? `${who}'s change` : `${who}'s suggestion`}
            className="assistant-popover"
            style={{ left: place.left, top: place.top }}
            tabIndex={-1}
          >
            <p className="assistant-popover-head">
              {applied ? `${who} changed this` : `${who} suggests`} · {classLabel(edit.class)}
            </p>
            <p className="assistant-popover-texts">
              <del>{edit.old_text === "" ? "—" : edit.old_text}</del>
              <span aria-hidden="true"> → </span>
              <ins>{edit.new_text === "" ? "(remove these words)" : edit.new_text}</ins>
            </p>
            <p className="muted">
              {applied
                ? edit.audio_check === "new"
                  ? "Applied on its own: Morvane heard these words when it listened again."
                  : "Applied on its own by your Clean setting."
                : reasonText(edit.reason)}
            </p>
            <div className="assistant-popover-actions">
              {applied ? (
                <>
                  <button type="button" className="btn btn-tiny" onClick={() => onAction("undo")}>
                    Undo
                  </button>
                  <button type="button" className="btn btn-tiny" onClick={() => onAction("keep")}>
                    Keep
                  </button>
                </>
              ) : (
                <>
                  <button type="button" className="btn btn-tiny" onClick={() => onAction("accept")}>
                    Accept
                  </button>
                  <button type="button" className="btn btn-tiny" onClick={() => onAction("reject")}>
                    Reject
                  </button>
                </>
              )}
            </div>
          </div>
        </DismissableLayer>
      </FocusScope>
    </Portal>
  );
}
