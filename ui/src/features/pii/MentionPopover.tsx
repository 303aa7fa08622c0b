// The small dialog over one personal-data mention in the transcript: what it is, how it is shown,
// and the decisions that can be taken on it or on its entity. It closes on a press outside, on
// Escape and after every action.
import { DismissableLayer } from "@radix-ui/react-dismissable-layer";
import { FocusScope } from "@radix-ui/react-focus-scope";
import { Portal } from "@radix-ui/react-portal";

import type { PiiActions } from "./actions";
import type { MentionTarget } from "./marks";
import { categoryColour, categoryName, shownName } from "./occurrences";

import "./pii.css";

export const POPOVER_WIDTH = 280;

// 6 px under the mark, the left edge kept between 8 px and the window width minus the popover's width.
export function popoverPlace(target: { left: number; bottom: number }, windowWidth: number): { left: number; top: number } {
  return { left: Math.max(8, Math.min(target.left, windowWidth - POPOVER_WIDTH)), top: target.bottom + 6 };
}

export function mentionSentence(target: MentionTarget): string {
  const surface = target.mark.occurrence.surface;
  switch (target.mark.kind) {
    case "review":
      return `“${surface}” was held back for you to decide.`;
    case "suggested":
      return `“${surface}” is not coded yet.`;
    default:
      return `“${surface}” is shown as ${shownName(target.mark.entity)}.`;
  }
}

export function MentionPopover({
  target,
  actions,
  onClose,
  onShowInTable,
}: {
  target: MentionTarget;
  actions: PiiActions;
  onClose(): void;
  onShowInTable(entityId: string): void;
}) {
  const { mark, segmentId } = target;
  const e = mark.entity;
  const o = mark.occurrence;
  const place = popoverPlace(target, window.innerWidth);
  const decide = (decision: "include" | "exclude") => () => {
    onClose();
    void actions.setOverride({ segment_id: segmentId, entity_id: e.id, surface_norm: o.surface_norm, ordinal: o.ordinal, decision });
  };
  const setStatus = (status: "coded" | "excluded") => () => {
    onClose();
    void actions.updateEntity(e.id, { status });
  };
  return (
    <Portal>
      <FocusScope asChild loop>
        <DismissableLayer
          asChild
          onEscapeKeyDown={onClose}
          onPointerDownOutside={onClose}
          onFocusOutside={(ev) => ev.preventDefault()}
        >
          <div role="dialog" aria-label="Personal data" className="pii-popover" style={{ left: place.left, top: place.top }} tabIndex={-1}>
            <div className="pii-popover-head">
              <span className="pii-chip" style={{ ["--pii-colour" as string]: categoryColour(e.category) }}>
                {shownName(e)}
              </span>
              <span className="pii-popover-canonical">{e.canonical}</span>
              <span className="muted">{categoryName(e.category)}</span>
            </div>
            <p className="pii-popover-sentence">{mentionSentence(target)}</p>
            <div className="pii-popover-actions">
              {mark.kind === "review" ? (
                <>
                  <button type="button" className="btn btn-ghost" onClick={decide("include")}>
                    Code it here
                  </button>
                  <button type="button" className="btn btn-ghost" onClick={decide("exclude")}>
                    Leave it
                  </button>
                </>
              ) : null}
              {mark.kind === "coded" ? (
                <button type="button" className="btn btn-ghost" onClick={decide("exclude")}>
                  Leave this one uncoded
                </button>
              ) : null}
              {mark.kind === "suggested" ? (
                <button type="button" className="btn btn-ghost" onClick={setStatus("coded")}>
                  Code it everywhere
                </button>
              ) : null}
              <button type="button" className="btn btn-ghost" onClick={setStatus("excluded")}>
                Leave {e.canonical} uncoded everywhere
              </button>
              <button
                type="button"
                className="btn btn-ghost"
                onClick={() => {
                  onClose();
                  onShowInTable(e.id);
                }}
              >
                Show in code table
              </button>
            </div>
          </div>
        </DismissableLayer>
      </FocusScope>
    </Portal>
  );
}
