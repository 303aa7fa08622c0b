// The personal-data side of the transcript view: the marks the editor draws, the popover of a
// mention, the speakers shown under their codes, coding from the selection and skipping the audio
// of coded names while playing.
import { useQuery } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import type { Segment, Speaker } from "../jobs/detail";
import { readStoredWords } from "../editing/realign";
import { usePlayback } from "../playback/playback";
import { usePiiActions, type PiiActions } from "./actions";
import {
  codedSpeakerName,
  marksInput,
  mentionsInParts,
  skipAt,
  skipSpans,
  type MentionTarget,
  type ParagraphForMarks,
  type PiiMarksInput,
  type SkipSpan,
  type TimedWord,
} from "./marks";
import { MentionPopover } from "./MentionPopover";
import type { PiiCategory, PiiState } from "./occurrences";
import { piiStateQuery } from "./queries";
import { showInCodeTable, usePiiView } from "./view";

export interface PiiTranscript {
  state: PiiState | null;
  actions: PiiActions;
  // What the editor marks; null while a translation is shown or without a registry.
  marks: PiiMarksInput | null;
  // The codes view is on (and the source language shown): the editor is read-only.
  codes: boolean;
  onMention(target: MentionTarget): void;
  popover: ReactNode;
  // The speakers as the chips show them (under their codes in the codes view).
  speakers(offered: Speaker[]): Speaker[];
  codeAs(category: PiiCategory, text: string): Promise<void>;
  uncode(parts: readonly { segmentId: number; start: number; end: number }[], paragraphs: readonly ParagraphForMarks[]): Promise<void>;
}

export function usePiiTranscript(jobId: string, sourceShown: boolean, segments: readonly Segment[]): PiiTranscript {
  const query = useQuery({ ...piiStateQuery(jobId), select: (d) => d ?? null });
  const state = query.data ?? null;
  const view = usePiiView(jobId);
  const actions = usePiiActions(jobId);
  const codes = sourceShown && view.view === "codes" && !!state?.has_registry;
  const marks = useMemo(() => (sourceShown ? marksInput(state, codes) : null), [state, codes, sourceShown]);
  // The words' times are read only while skipping is on.
  const skipping = view.skipCodedAudio && sourceShown;
  const timed = useMemo(
    () => (skipping ? segments.map((s) => ({ id: s.id, text: s.text, words: readStoredWords(s.words_json, s.text) })) : []),
    [skipping, segments],
  );
  useSkipCodedAudio(skipping, marks, timed);
  const [target, setTarget] = useState<MentionTarget | null>(null);
  useEffect(() => setTarget(null), [jobId, marks]);

  const speakers = useCallback(
    (offered: Speaker[]) => {
      if (!codes || !state) return offered;
      return offered.map((s) => {
        const name = codedSpeakerName(s.display_name, state.entities);
        return name === null ? s : { ...s, display_name: name };
      });
    },
    [codes, state],
  );

  const codeAs = useCallback(
    async (category: PiiCategory, text: string) => {
      const trimmed = text.trim();
      if (trimmed !== "") await actions.addEntity(category, trimmed);
    },
    [actions],
  );

  const uncode = useCallback(
    async (parts: readonly { segmentId: number; start: number; end: number }[], paragraphs: readonly ParagraphForMarks[]) => {
      if (!marks) return;
      // One after another: each answer is the state the next decision builds on.
      for (const { segmentId, occurrence: o } of mentionsInParts(parts, paragraphs, marks)) {
        const done = await actions.setOverride({
          segment_id: segmentId,
          entity_id: o.entity_id,
          surface_norm: o.surface_norm,
          ordinal: o.ordinal,
          decision: "exclude",
        });
        if (!done) return;
      }
    },
    [actions, marks],
  );

  const popover = target ? (
    <MentionPopover target={target} actions={actions} onClose={() => setTarget(null)} onShowInTable={(id) => showInCodeTable(jobId, id)} />
  ) : null;

  return { state, actions, marks, codes, onMention: setTarget, popover, speakers, codeAs, uncode };
}

// While playing with the flag on, a play position inside the audio of a coded name moves on to just
// after it.
export function useSkipCodedAudio(
  enabled: boolean,
  marks: PiiMarksInput | null,
  paragraphs: readonly { id: number; text: string; words: readonly TimedWord[] }[],
) {
  const playback = usePlayback();
  const spans = useMemo<SkipSpan[]>(() => (enabled && marks ? skipSpans(paragraphs, marks) : []), [enabled, marks, paragraphs]);
  const latest = useRef(spans);
  latest.current = spans;
  useEffect(() => {
    if (!playback || spans.length === 0) return;
    return playback.subscribe((t) => {
      if (playback.element.paused) return;
      const span = skipAt(latest.current, t);
      if (span) playback.seek(span.end + 0.001);
    });
  }, [playback, spans.length]);
}
