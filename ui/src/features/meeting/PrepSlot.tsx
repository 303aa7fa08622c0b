// The open prep in the meeting view until the meeting prep editor takes this place: the prep's
// title in a borderless field and its notes in the view's notes field, both saved 600 ms after the
// last change. The full editor (date, folder, people, files, vocabulary) replaces this slot.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { getMeetingPrep, saveMeetingPrep, type MeetingPrepInput } from "../preps/api";
import { afterMeetingPrepsChange } from "../preps/mutations";
import { prepDateLabel } from "../preps/prepDate";
import type { MeetingViewProps } from "./MeetingView";

export const PREP_SAVE_MS = 600;

interface StoredPrep extends MeetingPrepInput {
  id: string;
}

const toInput = (p: StoredPrep): MeetingPrepInput => ({
  id: p.id,
  title: p.title,
  planned_at: p.planned_at,
  notes_md: p.notes_md,
  language: p.language,
  folder_id: p.folder_id,
  people: p.people,
  vocabulary: p.vocabulary,
});

export function usePrepSlot(prepId: string | null, onLeave: () => void): MeetingViewProps["prepSlot"] {
  const client = useQueryClient();
  const prep = useQuery({
    queryKey: ["meeting-prep", prepId ?? ""],
    queryFn: () => getMeetingPrep(prepId ?? "") as Promise<StoredPrep>,
    enabled: prepId !== null,
  });
  const [title, setTitle] = useState("");
  const current = useRef<StoredPrep | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const dirty = useRef(false);

  useEffect(() => {
    if (prep.data && current.current?.id !== prep.data.id) {
      current.current = { ...prep.data };
      setTitle(prep.data.title);
    }
  }, [prep.data]);

  const save = useCallback(async () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    const p = current.current;
    if (!p || !dirty.current) return;
    dirty.current = false;
    try {
      await saveMeetingPrep(toInput(p));
      await afterMeetingPrepsChange(client);
    } catch (e) {
      // Stays pending: the next change or flush tries again.
      dirty.current = true;
      console.error("[prep] save_meeting_prep failed:", e);
    }
  }, [client]);

  const change = useCallback(
    (patch: Partial<StoredPrep>) => {
      if (!current.current) return;
      current.current = { ...current.current, ...patch };
      dirty.current = true;
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = setTimeout(() => void save(), PREP_SAVE_MS);
    },
    [save],
  );

  // Leaving the prep writes what is pending.
  useEffect(() => () => void save(), [prepId, save]);

  return useMemo(() => {
    if (prepId === null || !prep.data) return null;
    return {
      header: (
        <header className="meeting-head prep-head">
          <input
            className="prep-title-field"
            aria-label="Meeting title"
            placeholder="Untitled meeting"
            value={title}
            autoFocus={title === ""}
            onChange={(e) => {
              setTitle(e.target.value);
              change({ title: e.target.value });
            }}
          />
          <span className="muted">{prepDateLabel(prep.data.planned_at)}</span>
          <button
            type="button"
            className="btn btn-ghost"
            onClick={() => {
              void save();
              onLeave();
            }}
          >
            Close prep
          </button>
        </header>
      ),
      panels: null,
      notes: prep.data.notes_md ?? "",
      onNotes: (md: string) => change({ notes_md: md }),
      flush: save,
    };
  }, [prepId, prep.data, title, change, save, onLeave]);
}
