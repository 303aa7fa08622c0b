// The long actions of the transcript's header: renaming the job, reformatting its paragraphs, the
// summary, the enhanced notes, and translating or deleting a translation. Each keeps its own
// running, result and error state; a new job starts them afresh.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";

import { useTimedText } from "../../components/useTimedText";
import { errorText } from "../../ipc/invoke";
import { deleteTranslation, summarizeJob, translateJob } from "../analysis/api";
import { renameJob } from "../jobs/api";
import type { JobDetail, Segment } from "../jobs/detail";
import { afterJobsChange } from "../jobs/mutations";
import { cancelLlmCall, type LlmCallKind } from "../llm/api";
import { wasCancelled } from "../llm/cancelled";
import { withConsentOnce, type ConsentOnce } from "../llm/consent";
import type { useMeetingNotes } from "../preps/useMeetingNotes";
import { reformatParagraphs } from "./api";
import { afterTranscriptChange, afterTranslationsChange } from "./mutations";

export interface HeaderActionsInput {
  jobId: string;
  segments: Segment[];
  // The shown translation (null: the source text).
  lang: string | null;
  setLang(code: string | null): void;
  // Shows a language, closing the panels that work on the source text.
  showLanguage(code: string | null): void;
  patch(fn: (d: JobDetail) => JobDetail): void;
  reload(): void;
  // Reads the job again and renews the editor.
  renew(): Promise<void>;
  meetingNotes: ReturnType<typeof useMeetingNotes>;
  // Asks about a remote provider first, when one would be sent the transcript.
  gate(run: (once: ConsentOnce) => void): void;
  // Opens the notes panel (and closes the chat).
  openNotes(): void;
  onSummarized(): void;
}

export function useHeaderActions(input: HeaderActionsInput) {
  const { jobId, segments, lang, setLang, showLanguage, patch, reload, renew, meetingNotes, gate, openNotes, onSummarized } = input;
  const client = useQueryClient();
  const [reformatting, setReformatting] = useState(false);
  const [reformatText, setReformatText] = useTimedText();
  const [translating, setTranslating] = useState<string | null>(null);
  const [translateError, setTranslateError] = useState<string | null>(null);
  const [summarizing, setSummarizing] = useState(false);
  const [summaryError, setSummaryError] = useState<string | null>(null);
  useEffect(() => {
    setTranslating(null);
    setTranslateError(null);
    setSummarizing(false);
    setSummaryError(null);
  }, [jobId]);

  const rename = async (name: string) => {
    try {
      await renameJob(jobId, name);
    } catch (e) {
      console.error("[Talvora] rename failed:", e);
    }
    reload();
    void afterJobsChange(client);
  };

  const reformat = async () => {
    const before = segments.length;
    setReformatting(true);
    try {
      const r = await reformatParagraphs({ job_id: jobId });
      const after = r?.segments_after ?? before;
      setReformatText(after > (r?.segments_before ?? before) ? `Split into ${after}` : "Already reflowed");
      if (after !== before) void renew();
      else reload();
    } catch {
      setReformatText("Reformat failed");
    } finally {
      setReformatting(false);
    }
  };

  const summarize = async (once: ConsentOnce) => {
    setSummaryError(null);
    setSummarizing(true);
    try {
      const r = await summarizeJob(withConsentOnce({ job_id: jobId }, once));
      patch((d) => ({
        ...d,
        job: d.job ? { ...d.job, summary_text: r?.summary ?? "", summary_generated_at: r?.generated_at_ms ?? Date.now() } : d.job,
      }));
      onSummarized();
    } catch (e) {
      const text = errorText(e);
      setSummaryError(wasCancelled(text) ? null : text);
    } finally {
      setSummarizing(false);
    }
  };

  // A summary or a translation stopped from the window answers "cancelled", which is no failure.
  const stopCall = (kind: LlmCallKind) => {
    cancelLlmCall(kind, jobId).catch((e) => console.error(`[Talvora] cancel ${kind} failed:`, errorText(e)));
  };

  // Enhanced notes, from the Actions menu or the panel: the panel opens on their tab.
  const enhanceNotes = () => {
    meetingNotes.setTabChoice("enhanced");
    openNotes();
    gate((once) => meetingNotes.generate(once));
  };
  const enhanceError =
    meetingNotes.generateError !== null && !/no meeting notes/i.test(meetingNotes.generateError) ? meetingNotes.generateError : null;

  const translate = async (target: string, once: ConsentOnce) => {
    setTranslateError(null);
    setTranslating(target);
    try {
      await translateJob(withConsentOnce({ job_id: jobId, target_lang: target }, once));
      await afterTranscriptChange(client, jobId);
      await afterTranslationsChange(client, jobId);
      showLanguage(target);
    } catch (e) {
      const text = errorText(e);
      setTranslateError(wasCancelled(text) ? null : text);
    } finally {
      setTranslating(null);
    }
  };

  const removeTranslation = async (target: string) => {
    setTranslateError(null);
    try {
      await deleteTranslation({ job_id: jobId, target_lang: target });
      if (lang === target) setLang(null);
      reload();
      void afterTranslationsChange(client, jobId);
    } catch (e) {
      setTranslateError(errorText(e));
    }
  };

  return {
    rename,
    reformat,
    reformatting,
    reformatText,
    summarize,
    summarizing,
    summaryError,
    stopCall,
    enhanceNotes,
    enhanceError,
    translate,
    translating,
    translateError,
    removeTranslation,
  };
}
