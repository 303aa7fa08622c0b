// The open prep in the meeting view: the prep editor's header and side panels over an editing
// session, the agenda's text for the view's notes editor, and the flush before a recording takes
// the prep's notes.
import { useMemo, useRef } from "react";

import type { SuggestedDate } from "../preps/meetingNotesLogic";
import { PrepHeader, PrepPanels } from "../preps/PrepEditor";
import { usePrepSession } from "../preps/usePrepSession";
import type { MeetingViewProps } from "./MeetingView";

export function usePrepSlot(prepId: string | null, onLeave: () => void, suggestedDate: SuggestedDate | null = null): MeetingViewProps["prepSlot"] {
  // The agenda as the view's notes editor last reported it (null: not edited since the prep loaded).
  const latest = useRef<{ prepId: string | null; reload: number; md: string | null }>({ prepId, reload: 0, md: null });
  const session = usePrepSession({ prepId, notesMarkdown: () => latest.current.md ?? session.prep?.notes_md ?? "" });
  // Another prep, or this one replaced from outside: the notes start from the stored text again.
  if (latest.current.prepId !== prepId || latest.current.reload !== session.reload) latest.current = { prepId, reload: session.reload, md: null };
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
