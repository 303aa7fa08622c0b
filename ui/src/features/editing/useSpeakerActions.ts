// The speaker changes of the open transcript, offered by each paragraph's chip: assign, rename,
// merge and add-and-assign, each shown in the cached job at once and put right after it is stored.
import { useQueryClient, type QueryKey } from "@tanstack/react-query";

import type { JobDetail, Segment, Speaker } from "../jobs/detail";
import { addSpeaker, mergeSpeakers, pruneOrphanSpeakers, renameSpeaker } from "./api";
import type { EditorSession } from "./session";
import type { SpeakerOps } from "./SpeakerChip";
import { nextSpeakerKey } from "./transcript";

export function useSpeakerActions({
  jobId,
  cacheKey: key,
  speakers,
  patch,
  reload,
  setProblem,
}: {
  jobId: string;
  // The cached job detail the view shows.
  cacheKey: QueryKey;
  speakers: Speaker[];
  patch(fn: (d: JobDetail) => JobDetail): void;
  // Reads the job again.
  reload(): void;
  setProblem(message: string): void;
}): (segment: Segment, session: EditorSession) => SpeakerOps {
  const client = useQueryClient();
  // Speaker changes of one paragraph go through the editor's session, which sends the version of
  // the segment it last saw and waits for any save of the paragraph already running. A read of the
  // job begun before a change may answer after it and put the old state back: once the change is
  // stored, the job is read again if a read is still running or the cache no longer shows the change
  // (and only then, so that a selection in the text is not disturbed by a needless redraw).
  const settle = (shows: (d: JobDetail) => boolean) => {
    const d = client.getQueryData<JobDetail | null>(key);
    if (client.isFetching({ queryKey: key }) > 0 || !d || !shows(d)) reload();
  };
  const speakerOps = (segment: Segment, session: EditorSession): SpeakerOps => ({
    assign: (speakerKey) => {
      if (segment.id < 0) {
        session.setSpeaker(segment.id, speakerKey);
        return;
      }
      const old = segment.speaker_key;
      patch((d) => ({ ...d, segments: d.segments.map((s) => (s.id === segment.id ? { ...s, speaker_key: speakerKey, edited: true } : s)) }));
      void session.setSpeaker(segment.id, speakerKey).then((ok) => {
        if (!ok) patch((d) => ({ ...d, segments: d.segments.map((s) => (s.id === segment.id && s.speaker_key === speakerKey ? { ...s, speaker_key: old } : s)) }));
        else settle((d) => d.segments.some((s) => s.id === segment.id && s.speaker_key === speakerKey));
      });
    },
    rename: (speakerKey, name) => {
      patch((d) => ({ ...d, speakers: d.speakers.map((s) => (s.speaker_key === speakerKey ? { ...s, display_name: name } : s)) }));
      renameSpeaker({ job_id: jobId, speaker_key: speakerKey, display_name: name }).then(
        () => settle((d) => d.speakers.some((s) => s.speaker_key === speakerKey && s.display_name === name)),
        reload,
      );
    },
    merge: (src, dst) => {
      if (src === dst) return;
      patch((d) => ({
        ...d,
        speakers: d.speakers.filter((s) => s.speaker_key !== src),
        segments: d.segments.map((s) => (s.speaker_key === src ? { ...s, speaker_key: dst } : s)),
      }));
      mergeSpeakers({ job_id: jobId, src_speaker_key: src, dst_speaker_key: dst })
        .then(async () => {
          await pruneOrphanSpeakers({ job_id: jobId });
          // The moved segments have new versions: the editor must build on them.
          reload();
        })
        .catch(reload);
    },
    addAndAssign: () => {
      if (segment.id < 0) {
        session.setSpeaker(segment.id, null);
        return;
      }
      const old = segment.speaker_key;
      const speakerKey = nextSpeakerKey(speakers.map((s) => s.speaker_key));
      const added: Speaker = { job_id: jobId, speaker_key: speakerKey, display_name: `Speaker ${speakers.length + 1}`, color: null };
      patch((d) => ({
        ...d,
        speakers: [...d.speakers, added],
        segments: d.segments.map((s) => (s.id === segment.id ? { ...s, speaker_key: speakerKey, edited: true } : s)),
      }));
      addSpeaker({ job_id: jobId, speaker_key: speakerKey, display_name: added.display_name })
        .then(() => session.setSpeaker(segment.id, speakerKey))
        .then((ok) => {
          if (!ok) throw new Error("speaker change refused");
          settle((d) => d.speakers.some((s) => s.speaker_key === speakerKey) && d.segments.some((s) => s.id === segment.id && s.speaker_key === speakerKey));
        })
        .catch(() => {
          patch((d) => ({ ...d, segments: d.segments.map((s) => (s.id === segment.id ? { ...s, speaker_key: old } : s)) }));
          reload();
          setProblem("Couldn't add the speaker — the change was reverted.");
        });
    },
  });
  return speakerOps;
}
