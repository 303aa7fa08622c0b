// The bars above the transcript text: the spots still to check with the moves between them, and
// find and replace.
import { CaseSensitive, ChevronDown, ChevronUp, Check, WholeWord, X } from "lucide-react";
import { useEffect, useRef } from "react";

import { counterText } from "./find";
import { durationWords, reviewBarTexts } from "./review";

export function ReviewBar({
  left,
  flagged,
  listening,
  recording,
  isMac,
  onPrevious,
  onNext,
  onCorrect,
}: {
  left: number;
  flagged: number;
  listening: number;
  recording: number;
  isMac: boolean;
  onPrevious(): void;
  onNext(): void;
  onCorrect(): void;
}) {
  if (flagged === 0) return null;
  const t = reviewBarTexts(isMac);
  if (left === 0) {
    return (
      <div className="editor-bar review-bar" role="status" data-testid="review-bar">
        <span title="Some mistakes are in words the engine was sure of, and words it left out are never flagged, so errors can remain.">
          {`All ${flagged} flagged ${flagged === 1 ? "spot" : "spots"} checked`}
        </span>
      </div>
    );
  }
  return (
    <div className="editor-bar review-bar" data-testid="review-bar">
      <span title="Words and phrases the speech engine was least sure of: the likeliest places for a mistake, though many are right." data-testid="review-count">
        {`${left} ${left === 1 ? "spot" : "spots"} to check`}
      </span>
      <span
        className="muted"
        title={`Checking plays each spot with a moment of audio around it: ${durationWords(listening)} in all, against ${durationWords(recording)} for the whole recording. Deciding and correcting take extra time.`}
      >
        {`· ${durationWords(listening)} of audio`}
      </span>
      <span className="muted review-hint">{t.hint}</span>
      <span className="editor-bar-actions">
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Previous spot to check" title={t.previous} onMouseDown={(e) => e.preventDefault()} onClick={onPrevious}>
          <ChevronUp size={14} aria-hidden="true" />
        </button>
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Next spot to check" title={t.next} onMouseDown={(e) => e.preventDefault()} onClick={onNext}>
          <ChevronDown size={14} aria-hidden="true" />
        </button>
        <button type="button" className="btn btn-tiny" title={t.correct} onMouseDown={(e) => e.preventDefault()} onClick={onCorrect}>
          <Check size={14} aria-hidden="true" />
          Correct
        </button>
      </span>
    </div>
  );
}

export interface FindState {
  query: string;
  replacement: string;
  matchCase: boolean;
  wholeWord: boolean;
  index: number;
}

export function FindBar({
  state,
  count,
  editable,
  focusToken,
  onChange,
  onNext,
  onPrevious,
  onReplace,
  onReplaceAll,
  onClose,
}: {
  state: FindState;
  count: number;
  editable: boolean;
  // Changes whenever the bar is asked to take the focus (opening, Ctrl+F again).
  focusToken: number;
  onChange(patch: Partial<FindState>): void;
  onNext(): void;
  onPrevious(): void;
  onReplace(): void;
  onReplaceAll(): void;
  onClose(): void;
}) {
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, [focusToken]);
  const none = count === 0;
  return (
    <div className="editor-bar find-bar" role="search" aria-label="Find and replace" data-testid="find-bar">
      <div className="find-row">
        <input
          ref={field}
          className="input find-input"
          placeholder="Find…"
          aria-label="Search query"
          value={state.query}
          onChange={(e) => onChange({ query: e.target.value, index: 0 })}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              if (e.shiftKey) onPrevious();
              else onNext();
            } else if (e.key === "Escape") {
              e.preventDefault();
              onClose();
            }
          }}
        />
        <button
          type="button"
          className="btn btn-ghost btn-icon"
          aria-label="Match case"
          title="Match case"
          aria-pressed={state.matchCase}
          onClick={() => onChange({ matchCase: !state.matchCase, index: 0 })}
        >
          <CaseSensitive size={15} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-icon"
          aria-label="Match whole word"
          title="Match whole word"
          aria-pressed={state.wholeWord}
          onClick={() => onChange({ wholeWord: !state.wholeWord, index: 0 })}
        >
          <WholeWord size={15} aria-hidden="true" />
        </button>
        <span className="muted find-counter" aria-live="polite" data-testid="find-counter">
          {counterText(state.query, count, state.index)}
        </span>
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Previous match (Shift+Enter)" title="Previous match (Shift+Enter)" disabled={none} onClick={onPrevious}>
          <ChevronUp size={14} aria-hidden="true" />
        </button>
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Next match (Enter)" title="Next match (Enter)" disabled={none} onClick={onNext}>
          <ChevronDown size={14} aria-hidden="true" />
        </button>
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Close (Escape)" title="Close (Escape)" onClick={onClose}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      {editable ? (
        <div className="find-row">
          <input
            className="input find-input"
            placeholder="Replace…"
            aria-label="Replacement text"
            value={state.replacement}
            onChange={(e) => onChange({ replacement: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                if (!none) onReplace();
              } else if (e.key === "Escape") {
                e.preventDefault();
                onClose();
              }
            }}
          />
          <button type="button" className="btn btn-tiny" disabled={none} onClick={onReplace}>
            Replace
          </button>
          <button type="button" className="btn btn-tiny" disabled={none} onClick={onReplaceAll}>
            Replace All
          </button>
        </div>
      ) : null}
    </div>
  );
}
