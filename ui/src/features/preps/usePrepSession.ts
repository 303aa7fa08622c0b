// One open meeting prep being edited: loading it, saving every change 600 ms after the last one,
// ranking the candidate terms of its files and notes 1500 ms after the last change of people,
// language or notes, the separate context save, its files, and reloads when an assistant changed it.
// The agenda is edited in a notes editor the host shows; the session reads its Markdown through
// `notesMarkdown` when a save or ranking runs, so a notes change only has to be announced.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { ASSISTANT_MEETING_CHANGED, onEvent } from "../../ipc/events";
import { errorText } from "../../ipc/invoke";
import { enqueueDocumentJob } from "../jobs/api";
import { afterJobsChange } from "../jobs/mutations";
import {
  attachPrepFile,
  deleteMeetingPrep,
  detachPrepFile,
  getMeetingPrep,
  openPrepFile,
  prepVocabularyCandidates,
  saveMeetingContext,
  saveMeetingPrep,
  setPrepFileLibraryJob,
  type MeetingPrepInput,
} from "./api";
import { afterMeetingPrepsChange } from "./mutations";
import { applyFieldTerms, applySuggestionChoice, heldCandidates, mergeTerms } from "./prepLogic";
import type { MeetingPrep, PrepFile, RankedCandidate } from "./types";

export const SAVE_DELAY_MS = 600;
export const RANK_DELAY_MS = 1500;
export const CONTEXT_DELAY_MS = 600;

export type PrepStatus = "loading" | "ready" | "missing";

export interface PrepSessionOptions {
  // The prep to edit; null when none is open.
  prepId: string | null;
  // The agenda Markdown of the notes editor the host shows for this prep (without it, the prep's
  // stored `notes_md`).
  notesMarkdown?: () => string;
}

export interface PrepSession {
  prepId: string | null;
  status: PrepStatus;
  prep: MeetingPrep | null;
  // Advances when the prep was replaced from outside: the host re-creates its notes editors.
  reload: number;
  // The language the last ranking detected.
  detectedLanguage: string | null;
  // The last file error (one at a time) and the files being read.
  fileError: string | null;
  reading: string[];
  update(patch: Partial<Pick<MeetingPrep, "title" | "planned_at" | "folder_id" | "language">>): void;
  setPeople(people: string[]): void;
  setFieldTerms(listed: string[]): void;
  chooseSuggestions(selected: ReadonlySet<string>): void;
  // The host's notes editor changed.
  notesChanged(): void;
  setContext(md: string): void;
  attach(paths: string[]): Promise<void>;
  detach(file: PrepFile): Promise<void>;
  addToLibrary(file: PrepFile): Promise<void>;
  open(file: PrepFile): Promise<void>;
  // Drops pending work, deletes the prep; the host then leaves it.
  remove(): Promise<void>;
  // Saves a pending change at once (before a recording starts, or when the prep closes).
  flush(): Promise<void>;
}

const inputOf = (p: MeetingPrep, notes: string): MeetingPrepInput => ({
  id: p.id,
  title: p.title,
  planned_at: p.planned_at,
  notes_md: notes,
  language: p.language,
  folder_id: p.folder_id,
  people: p.people,
  vocabulary: p.vocabulary,
});

const sameTerms = (a: MeetingPrep["vocabulary"], b: MeetingPrep["vocabulary"]) => JSON.stringify(a) === JSON.stringify(b);

// Edits of preps that were left while their save failed. The session that made them has ended, so
// they wait here, by prep id, and are sent again every few seconds until one is stored; opening the
// prep again takes them back into its session instead.
export const UNSAVED_RETRY_MS = 3000;
const unsaved = new Map<string, MeetingPrepInput>();
let unsavedTimer: ReturnType<typeof setTimeout> | null = null;

function keepUnsaved(input: MeetingPrepInput, client: QueryClient) {
  if (!input.id) return;
  unsaved.set(input.id, input);
  if (unsavedTimer) return;
  unsavedTimer = setTimeout(() => {
    unsavedTimer = null;
    void retryUnsaved(client);
  }, UNSAVED_RETRY_MS);
}

async function retryUnsaved(client: QueryClient) {
  for (const [id, input] of [...unsaved]) {
    try {
      await saveMeetingPrep(input);
      if (unsaved.get(id) === input) unsaved.delete(id);
      void afterMeetingPrepsChange(client);
    } catch (e) {
      console.error("prep: save of a closed prep failed again", e);
    }
  }
  const left = [...unsaved.values()];
  if (left.length > 0) keepUnsaved(left[0], client);
}

// The edits of a prep left unsaved, taken out of the waiting list (none when there are none).
function takeUnsaved(prepId: string): MeetingPrepInput | undefined {
  const input = unsaved.get(prepId);
  unsaved.delete(prepId);
  return input;
}

export function usePrepSession({ prepId, notesMarkdown }: PrepSessionOptions): PrepSession {
  const client = useQueryClient();
  const [status, setStatus] = useState<PrepStatus>("loading");
  const [prep, setPrepState] = useState<MeetingPrep | null>(null);
  const [reload, setReload] = useState(0);
  const [detectedLanguage, setDetected] = useState<string | null>(null);
  const [fileError, setFileError] = useState<string | null>(null);
  const [reading, setReading] = useState<string[]>([]);

  // What timers and answers read: always the newest values.
  const prepRef = useRef<MeetingPrep | null>(null);
  const openId = useRef<string | null>(prepId);
  const notesRef = useRef(notesMarkdown);
  notesRef.current = notesMarkdown;
  const dirty = useRef(false);
  const contextPending = useRef<string | null>(null);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const rankTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const contextTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const rankSeq = useRef(0);
  const lastCandidates = useRef<RankedCandidate[] | null>(null);

  const setPrep = useCallback((p: MeetingPrep | null) => {
    prepRef.current = p;
    setPrepState(p);
  }, []);
  const notesNow = () => notesRef.current?.() ?? prepRef.current?.notes_md ?? "";

  const clear = (t: { current: ReturnType<typeof setTimeout> | null }) => {
    if (t.current) clearTimeout(t.current);
    t.current = null;
  };

  const saveNow = useCallback(async () => {
    clear(saveTimer);
    const p = prepRef.current;
    if (!p || !dirty.current) return;
    dirty.current = false;
    const input = inputOf(p, notesNow());
    try {
      await saveMeetingPrep(input);
      void afterMeetingPrepsChange(client);
    } catch (e) {
      console.error("prep: save failed", e);
      // While the prep is open the next change or flush tries again; once it was left (this was the
      // flush of leaving it), nothing here would, so its edits wait to be sent again.
      if (openId.current === p.id) dirty.current = true;
      else keepUnsaved(input, client);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client]);

  const contextNow = useCallback(async () => {
    clear(contextTimer);
    const p = prepRef.current;
    const md = contextPending.current;
    if (!p || md === null) return;
    contextPending.current = null;
    try {
      await saveMeetingContext(p.id, md);
    } catch (e) {
      console.error("prep: context save failed", e);
    }
  }, []);

  const scheduleSave = useCallback(() => {
    dirty.current = true;
    clear(saveTimer);
    saveTimer.current = setTimeout(() => void saveNow(), SAVE_DELAY_MS);
  }, [saveNow]);

  const rank = useCallback(async () => {
    clear(rankTimer);
    const p = prepRef.current;
    if (!p) return;
    const seq = ++rankSeq.current;
    const id = p.id;
    try {
      const r = await prepVocabularyCandidates(id, notesNow(), p.language);
      if (seq !== rankSeq.current || openId.current !== id || !prepRef.current) return;
      lastCandidates.current = r.candidates;
      setDetected(r.language ?? null);
      const cur = prepRef.current;
      const merged = mergeTerms(cur.people, cur.vocabulary, r.candidates);
      if (!sameTerms(merged, cur.vocabulary)) {
        setPrep({ ...cur, vocabulary: merged });
        scheduleSave();
      }
    } catch (e) {
      console.error("prep: ranking failed", e);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scheduleSave, setPrep]);

  const scheduleRank = useCallback(() => {
    clear(rankTimer);
    rankTimer.current = setTimeout(() => void rank(), RANK_DELAY_MS);
  }, [rank]);

  const load = useCallback(
    async (id: string, initial: boolean) => {
      if (initial) setStatus("loading");
      try {
        const p = await getMeetingPrep(id);
        if (openId.current !== id) return;
        if (!p) {
          setPrep(null);
          setStatus("missing");
          return;
        }
        const loaded = { ...p, people: p.people ?? [], vocabulary: p.vocabulary ?? [], files: p.files ?? [] };
        // Edits made before the prep was last left, whose save failed, win over the stored copy.
        const left = initial ? takeUnsaved(id) : undefined;
        setPrep(
          left
            ? {
                ...loaded,
                title: left.title,
                planned_at: left.planned_at,
                notes_md: left.notes_md,
                language: left.language,
                folder_id: left.folder_id,
                people: left.people,
                vocabulary: left.vocabulary,
              }
            : loaded,
        );
        setStatus("ready");
        if (left) scheduleSave();
        if (initial) void rank();
        else setReload((n) => n + 1);
      } catch (e) {
        console.error("prep: load failed", e);
        if (openId.current === id && initial) {
          setPrep(null);
          setStatus("missing");
        }
      }
    },
    [rank, setPrep, scheduleSave],
  );

  // Opening a prep; closing it (or opening another) saves what is pending first.
  useEffect(() => {
    openId.current = prepId;
    dirty.current = false;
    contextPending.current = null;
    lastCandidates.current = null;
    setDetected(null);
    setFileError(null);
    setReading([]);
    setPrep(null);
    if (prepId) void load(prepId, true);
    return () => {
      clear(rankTimer);
      void saveNow();
      void contextNow();
    };
  }, [prepId, load, saveNow, contextNow, setPrep]);

  // An assistant changed the open prep: reload it unless a local change waits to be saved.
  useEffect(() => {
    if (!prepId) return;
    return onEvent(ASSISTANT_MEETING_CHANGED, (e) => {
      if (e?.prep_id !== prepId) return;
      if (dirty.current || contextPending.current !== null) return;
      void load(prepId, false);
      void afterMeetingPrepsChange(client);
    });
  }, [prepId, load, client]);

  const change = (next: MeetingPrep) => {
    setPrep(next);
    scheduleSave();
  };

  const update: PrepSession["update"] = (patch) => {
    const p = prepRef.current;
    if (!p) return;
    change({ ...p, ...patch });
    if ("language" in patch) scheduleRank();
  };

  const setPeople = (people: string[]) => {
    const p = prepRef.current;
    if (!p) return;
    const candidates = lastCandidates.current ?? heldCandidates(p.vocabulary);
    change({ ...p, people, vocabulary: mergeTerms(people, p.vocabulary, candidates) });
    scheduleRank();
  };

  const setFieldTerms = (listed: string[]) => {
    const p = prepRef.current;
    if (p) change({ ...p, vocabulary: applyFieldTerms(p.vocabulary, listed) });
  };

  const chooseSuggestions = (selected: ReadonlySet<string>) => {
    const p = prepRef.current;
    if (p) change({ ...p, vocabulary: applySuggestionChoice(p.vocabulary, selected) });
  };

  const notesChanged = () => {
    if (!prepRef.current) return;
    scheduleSave();
    scheduleRank();
  };

  const setContext = (md: string) => {
    contextPending.current = md;
    clear(contextTimer);
    contextTimer.current = setTimeout(() => void contextNow(), CONTEXT_DELAY_MS);
  };

  const withFiles = (fn: (files: PrepFile[]) => PrepFile[]) => {
    const p = prepRef.current;
    if (p) setPrep({ ...p, files: fn(p.files) });
  };

  const attach = async (paths: string[]) => {
    const id = prepRef.current?.id;
    if (!id) return;
    setFileError(null);
    for (const path of paths) {
      const name = path.split(/[\\/]/).pop() ?? path;
      setReading((r) => [...r, path]);
      try {
        const file = await attachPrepFile(id, path);
        if (openId.current !== id) return;
        withFiles((files) => (files.some((f) => f.path === file.path) ? files.map((f) => (f.path === file.path ? file : f)) : [...files, file]));
      } catch (e) {
        setFileError(`Couldn't read ${name}: ${errorText(e)}`);
      } finally {
        setReading((r) => r.filter((x) => x !== path));
      }
    }
    if (openId.current === id) void rank();
  };

  const detach = async (file: PrepFile) => {
    const id = prepRef.current?.id;
    if (!id) return;
    try {
      await detachPrepFile(id, file.path);
      withFiles((files) => files.filter((f) => f.path !== file.path));
      void rank();
    } catch (e) {
      setFileError(`Couldn't remove ${file.display_name}: ${errorText(e)}`);
    }
  };

  const addToLibrary = async (file: PrepFile) => {
    const p = prepRef.current;
    if (!p) return;
    try {
      const r = await enqueueDocumentJob({ path: file.path, folder_id: p.folder_id });
      await setPrepFileLibraryJob(p.id, file.path, r.job_id);
      withFiles((files) => files.map((f) => (f.path === file.path ? { ...f, library_job_id: r.job_id } : f)));
      void afterJobsChange(client);
    } catch (e) {
      setFileError(`Couldn't add ${file.display_name} to the library: ${errorText(e)}`);
    }
  };

  const open = async (file: PrepFile) => {
    const p = prepRef.current;
    if (!p) return;
    try {
      await openPrepFile(p.id, file.path);
    } catch (e) {
      setFileError(`Couldn't open ${file.display_name}: ${errorText(e)}`);
    }
  };

  const remove = async () => {
    const p = prepRef.current;
    if (!p) return;
    clear(saveTimer);
    clear(rankTimer);
    clear(contextTimer);
    dirty.current = false;
    contextPending.current = null;
    takeUnsaved(p.id);
    try {
      await deleteMeetingPrep(p.id);
    } catch (e) {
      console.error("prep: delete failed", e);
    }
    openId.current = null;
    setPrep(null);
    void afterMeetingPrepsChange(client);
  };

  const flush = useCallback(async () => {
    await Promise.all([saveNow(), contextNow()]);
  }, [saveNow, contextNow]);

  return useMemo(
    () => ({
      prepId,
      status,
      prep,
      reload,
      detectedLanguage,
      fileError,
      reading,
      update,
      setPeople,
      setFieldTerms,
      chooseSuggestions,
      notesChanged,
      setContext,
      attach,
      detach,
      addToLibrary,
      open,
      remove,
      flush,
    }),
    // The actions read refs only; the object changes with the state.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [prepId, status, prep, reload, detectedLanguage, fileError, reading, flush],
  );
}
