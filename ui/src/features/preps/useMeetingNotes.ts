// The meeting notes of an open transcript, as the transcript view keeps them: the raw notes, the
// linked prep, the enhanced notes and their generation (by hand or by itself), the debounced saves
// of the three editors (which outlive the panel and are flushed when the job changes), and the
// epochs that re-create the editors when an assistant changed their text.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";

import { ASSISTANT_MEETING_CHANGED, onEvent } from "../../ipc/events";
import { errorText } from "../../ipc/invoke";
import { analyzeSettingsQuery } from "../analysis/queries";
import { editorKeys } from "../editing/keys";
import type { JobDetail } from "../jobs/detail";
import { cancelLlmCall, generateEnhancedNotes } from "../llm/api";
import { wasCancelled } from "../llm/cancelled";
import type { ConsentOnce } from "../llm/consent";
import { activeLlmProviderQuery } from "../llm/queries";
import { saveEnhancedNotes, saveMeetingContext, saveMeetingNotes } from "./api";
import { prepKeys } from "./keys";
import { meetingNotesQuery, prepForJobQuery } from "./queries";
import type { MeetingPrep } from "./types";
import { autoEnhanceDecision, type NotesTab } from "./meetingNotesLogic";
import { afterTranscriptChange } from "../editing/mutations";
import { afterJobPrepChange, afterMeetingNotesChange } from "./mutations";

export const NOTES_SAVE_DELAY_MS = 750;

type Timer = ReturnType<typeof setTimeout> | null;

// A save that waits 750 ms after the last change; `flush` sends a waiting one at once. Until the
// save of the newest change has updated the cache, `unsaved` gives that change's text: an editor
// re-created meanwhile (another tab, the panel reopened) starts from it, not from the older cache.
function useDebouncedSave<A extends [string, string]>(send: (...args: A) => Promise<unknown>) {
  const timer = useRef<Timer>(null);
  const args = useRef<A | null>(null);
  const newest = useRef<A | null>(null);
  // Counts every change; a refetch that began before the last change may hold an older text.
  const changes = useRef(0);
  const sending = useRef(0);
  const sendRef = useRef(send);
  sendRef.current = send;
  const flush = useCallback(async () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const a = args.current;
    args.current = null;
    if (!a) return;
    sending.current += 1;
    try {
      await sendRef.current(...a);
      if (newest.current === a) newest.current = null;
    } catch (e) {
      console.error("notes: save failed", e);
    } finally {
      sending.current -= 1;
    }
  }, []);
  const schedule = useCallback(
    (...a: A) => {
      args.current = a;
      newest.current = a;
      changes.current += 1;
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => void flush(), NOTES_SAVE_DELAY_MS);
    },
    [flush],
  );
  // A change waits or is on its way.
  const pending = useCallback(() => args.current !== null || sending.current > 0, []);
  const mark = useCallback(() => changes.current, []);
  // The newest text typed for `id` that the cache does not hold yet.
  const unsaved = (id: string | null) => (newest.current !== null && newest.current[0] === id ? newest.current[1] : null);
  return { schedule, flush, pending, mark, unsaved };
}

export interface MeetingNotes {
  isMeeting: boolean;
  rawMd: string | null;
  rawLoading: boolean;
  prep: MeetingPrep | null;
  enhancedMd: string | null;
  enhancedAt: number | null;
  enhancedBy: string | null;
  followUp: string | null;
  generating: boolean;
  generateError: string | null;
  generate(once: ConsentOnce): Promise<void>;
  // Stops the running generation; nothing is stored.
  cancelGenerate(): void;
  tabChoice: NotesTab | null;
  setTabChoice(t: NotesTab | null): void;
  // Re-create the raw editor, and the enhanced and context editors.
  notesEpoch: number;
  assistantEpoch: number;
  bumpNotes(): void;
  rawChanged(md: string): void;
  enhancedChanged(md: string): void;
  contextChanged(md: string): void;
  flushRaw(): Promise<void>;
}

const str = (v: unknown) => (typeof v === "string" ? v : null);
const num = (v: unknown) => (typeof v === "number" ? v : null);

export function useMeetingNotes(jobId: string, detail: JobDetail | null): MeetingNotes {
  const client = useQueryClient();
  const job = detail?.job ?? null;
  const isMeeting = job?.origin === "meeting";
  const notesQ = useQuery({ ...meetingNotesQuery(jobId, isMeeting), select: (d) => d ?? null });
  const prepQ = useQuery({ ...prepForJobQuery(jobId, isMeeting), select: (d) => d ?? null });
  const storedPrep = prepQ.data ?? null;

  const [tabChoice, setTabChoice] = useState<NotesTab | null>(null);
  const [generating, setGenerating] = useState(false);
  const [generateError, setGenerateError] = useState<string | null>(null);
  const [notesEpoch, setNotesEpoch] = useState(0);
  const [assistantEpoch, setAssistantEpoch] = useState(0);

  const raw = useDebouncedSave(async (id: string, md: string) => {
    await saveMeetingNotes(id, md);
    client.setQueryData(prepKeys.meetingNotes(id), md);
  });
  const enhanced = useDebouncedSave(async (id: string, md: string) => {
    await saveEnhancedNotes(id, md);
    client.setQueriesData<JobDetail | null>({ queryKey: editorKeys.editorPrefix(id) }, (d) =>
      d?.job ? { ...d, job: { ...d.job, enhanced_notes_md: md } } : d,
    );
  });
  const context = useDebouncedSave(async (prepId: string, md: string) => {
    await saveMeetingContext(prepId, md);
    client.setQueryData<MeetingPrep | null>(prepKeys.prepForJob(jobId), (p) => (p && p.id === prepId ? { ...p, context_md: md } : p));
  });

  // Leaving the job sends what waits; a new job starts on its own tab choice.
  useEffect(() => {
    setTabChoice(null);
    setGenerating(false);
    setGenerateError(null);
    return () => {
      void raw.flush();
      void enhanced.flush();
      void context.flush();
    };
  }, [jobId, raw.flush, enhanced.flush, context.flush]); // eslint-disable-line react-hooks/exhaustive-deps

  // What the editors start from: the newest text typed, else the cache.
  const prepId = storedPrep?.id ?? null;
  const contextTyped = context.unsaved(prepId);
  const prep = storedPrep && contextTyped !== null ? { ...storedPrep, context_md: contextTyped } : storedPrep;
  const rawMd = raw.unsaved(jobId) ?? notesQ.data ?? null;

  // An assistant wrote this job's notes or its prep's context: refetch, then re-create the editors
  // whose text the user is not editing right now.
  const watch = useRef({ jobId, prepId });
  watch.current = { jobId, prepId };
  useEffect(() => {
    return onEvent(ASSISTANT_MEETING_CHANGED, (p) => {
      const { jobId: id, prepId: linked } = watch.current;
      if (!p || (p.job_id !== id && (linked === null || p.prep_id !== linked))) return;
      const before = client.getQueryData(prepKeys.meetingNotes(id));
      // What the user was editing when the event came: those editors keep their text.
      const busy = { raw: raw.pending(), assistant: enhanced.pending() || context.pending() };
      const marks = { raw: raw.mark(), enhanced: enhanced.mark(), context: context.mark() };
      void Promise.all([
        afterTranscriptChange(client, id),
        afterJobPrepChange(client, id),
        afterMeetingNotesChange(client, id),
      ]).then(() => {
        if (watch.current.jobId !== id) return;
        const assistantBusy = busy.assistant || enhanced.pending() || context.pending() || enhanced.mark() !== marks.enhanced || context.mark() !== marks.context;
        if (!assistantBusy) setAssistantEpoch((n) => n + 1);
        const after = client.getQueryData(prepKeys.meetingNotes(id));
        if (after !== before && !busy.raw && !raw.pending() && raw.mark() === marks.raw) setNotesEpoch((n) => n + 1);
      });
    });
  }, [client]); // eslint-disable-line react-hooks/exhaustive-deps

  const generate = useCallback(
    async (once: ConsentOnce) => {
      const id = jobId;
      setGenerateError(null);
      setGenerating(true);
      try {
        await enhanced.flush();
        const r = await generateEnhancedNotes(id, once);
        client.setQueriesData<JobDetail | null>({ queryKey: editorKeys.editorPrefix(id) }, (d) =>
          d?.job
            ? { ...d, job: { ...d.job, enhanced_notes_md: r?.enhanced_notes_md ?? "", enhanced_notes_generated_at: r?.generated_at_ms ?? Date.now() } }
            : d,
        );
        setAssistantEpoch((n) => n + 1);
      } catch (e) {
        const text = errorText(e);
        setGenerateError(wasCancelled(text) ? null : text);
      } finally {
        setGenerating(false);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [jobId, client],
  );

  // Generated by itself once per opening, when the job, its notes, the analysis settings and the
  // provider are known; a "wait" is decided again when the inputs change.
  const settingsQ = useQuery({ ...analyzeSettingsQuery(), enabled: isMeeting });
  const providerQ = useQuery({ ...activeLlmProviderQuery(), enabled: isMeeting });
  const decided = useRef<string | null>(null);
  useEffect(() => {
    if (decided.current === jobId) return;
    if (!job || job.id !== jobId || !notesQ.isSuccess || !settingsQ.data || typeof providerQ.data !== "string") return;
    const s = settingsQ.data;
    const decision = autoEnhanceDecision({
      isMeeting,
      rawMd: notesQ.data,
      enhancedMd: str(job.enhanced_notes_md),
      followUp: str(job.follow_up),
      providerId: providerQ.data,
      remoteConsent: s.remote_consent,
      durationSeconds: num(job.duration_seconds),
      autoShort: !!s.auto_short_jobs,
      autoLong: !!s.auto_long_jobs,
      running: generating,
    });
    if (decision === "wait") return;
    decided.current = jobId;
    if (decision === "run") void generate(null);
  }, [jobId, job, isMeeting, notesQ.isSuccess, notesQ.data, settingsQ.data, providerQ.data, generating, generate]);

  return {
    isMeeting,
    rawMd,
    rawLoading: isMeeting && notesQ.isPending,
    prep,
    enhancedMd: enhanced.unsaved(jobId) ?? str(job?.enhanced_notes_md),
    enhancedAt: num(job?.enhanced_notes_generated_at),
    enhancedBy: str(job?.enhanced_notes_by),
    followUp: str(job?.follow_up),
    generating,
    generateError,
    generate,
    cancelGenerate: () => {
      cancelLlmCall("enhanced_notes", jobId).catch((e) => console.error("[Talvora] cancel enhanced notes failed:", errorText(e)));
    },
    tabChoice,
    setTabChoice,
    notesEpoch,
    assistantEpoch,
    bumpNotes: () => setNotesEpoch((n) => n + 1),
    rawChanged: (md) => raw.schedule(jobId, md),
    enhancedChanged: (md) => enhanced.schedule(jobId, md),
    contextChanged: (md) => {
      if (prepId) context.schedule(prepId, md);
    },
    flushRaw: raw.flush,
  };
}
