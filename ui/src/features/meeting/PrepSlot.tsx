// The open prep in the meeting view: the prep editor's header and side panels over an editing
// session, the agenda's text for the view's notes editor, and the flush before a recording takes
// the prep's notes.
import { useEffect, useMemo, useRef } from "react";

import type { SuggestedDate } from "../preps/meetingNotesLogic";
import { PrepHeader, PrepPanels } from "../preps/PrepEditor";
import { usePrepSession } from "../preps/usePrepSession";
import type { MeetingViewProps } from "./MeetingView";

export function usePrepSlot(prepId: string | null, onLeave: () => void, suggestedDate: SuggestedDate | null = null): MeetingViewProps["prepSlot"] {
  // The agenda as the view's notes editor last reported it (null: not edited since the prep loaded).
  // The editor reports every change, so this is the editor's current Markdown.
  const latest = useRef<{ md: string | null }>({ md: null });
  const session = usePrepSession({ prepId, notesMarkdown: () => latest.current.md ?? session.prep?.notes_md ?? "" });
  // Another prep, or this one replaced from outside: the notes start from the stored text again.
  // Forgotten in an effect, not while rendering: the session's save on leaving a prep runs in an
  // effect's clean-up of this same commit and must still read what was typed.
  useEffect(() => {
    latest.current = { md: null };
  }, [prepId, session.reload]);
  const prep = session.prep;
  return useMemo(() => {
    if (prepId === null || session.status !== "ready" || !prep) return null;
    return {
      header: <PrepHeader session={session} suggestedDate={suggestedDate} onLeave={onLeave} />,
      panels: <PrepPanels session={session} />,
      notes: prep.notes_md,
      onNotes: (md: string) => {
        latest.current.md = md;
        session.notesChanged();
      },
      flush: session.flush,
      reload: session.reload,
    };
    // The slot follows the session's state; its actions read refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [prepId, session, suggestedDate, onLeave]);
}
