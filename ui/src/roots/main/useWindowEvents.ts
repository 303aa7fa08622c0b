// The main window's listeners, registered once: the transcription events (the cache, live progress,
// the activity lines, the error and notice toasts, the recording's clock), meeting recordings filed
// by the popup, the assistant's changes, files and job links handed over by the system, and files
// dropped on the window.
import type { QueryClient } from "@tanstack/react-query";
import { useEffect } from "react";

import { takePendingJobLinks, takePendingNotices, takePendingOpenFiles, type JobLink } from "../../features/app/api";
import type { RecordingAction } from "../../features/capture/recordingState";
import { getJob } from "../../features/jobs/api";
import { afterJobsChange } from "../../features/jobs/mutations";
import { moveJobsToFolder } from "../../features/library/api";
import type { ProgressStore } from "../../features/library/liveProgress";
import type { LastMeetingJob } from "../../features/meeting/MeetingView";
import { prewarmAsr } from "../../features/models/api";
import { afterMeetingPrepsChange } from "../../features/preps/mutations";
import type { SettingsCategoryId } from "../../features/settings/categories";
import { onDragDropEvent } from "../../ipc/dragDrop";
import {
  ASSISTANT_EDITS_CHANGED,
  ASSISTANT_MEETING_CHANGED,
  MEETING_RECORDING_INGESTED,
  OPEN_FILES,
  OPEN_JOB_LINK,
  OPEN_MEETING_NOTES,
  PENDING_NOTICES,
  TRANSCRIPTION_EVENT,
  onEvent,
  signalThenTake,
} from "../../ipc/events";
import { prefStore } from "../../prefs";
import { CacheRefresher, type OpenJob as RefresherOpenJob } from "../../query/refresh";
import type { SeekRequest } from "../App";
import { dropTargets } from "./dropTargets";
import { activityLine, errorToastText, jobNameIn, withJobNames } from "./flows";
import { fileDropHandler } from "./importRoutine";
import type { MainView } from "./Sidebar";

export interface WindowEventsDeps {
  client: QueryClient;
  progress: ProgressStore;
  // The layout's latest values, read by the listeners when an event comes.
  live: { readonly current: { openJob: string | null } };
  runImport(paths: readonly string[]): Promise<void>;
  folderForNewJobs(): string | null;
  dispatchRecording(a: RecordingAction): void;
  setRefreshKey(fn: (k: number) => number): void;
  setError(text: string | null): void;
  setNotice(text: string | null): void;
  setLastMeetingJob(job: LastMeetingJob | null): void;
  setSelectedPrep(prepId: string | null): void;
  setView(view: MainView): void;
  setOpenJob(jobId: string | null): void;
  setSeek(seek: SeekRequest | null): void;
  setSettingsOpen(open: { category?: SettingsCategoryId } | null): void;
  setDropOverlay(shown: boolean): void;
}

export function useWindowEvents({
  client,
  progress,
  live,
  runImport,
  folderForNewJobs,
  dispatchRecording,
  setRefreshKey,
  setError,
  setNotice,
  setLastMeetingJob,
  setSelectedPrep,
  setView,
  setOpenJob,
  setSeek,
  setSettingsOpen,
  setDropOverlay,
}: WindowEventsDeps): void {
  useEffect(() => {
    const prefs = prefStore();
    const refresher = new CacheRefresher(client, () => setRefreshKey((k) => k + 1));
    const open = (): RefresherOpenJob | null => (live.current.openJob ? { jobId: live.current.openJob } : null);
    const unlisten = [
      onEvent(TRANSCRIPTION_EVENT, (ev) => {
        if (!ev || typeof ev !== "object") return;
        refresher.onTranscriptionEvent(ev, open());
        progress.apply(ev);
        if (ev.event === "log") {
          const message = withJobNames(ev.message, jobNameIn(client));
          const line = activityLine(ev.level, message);
          if (line !== null) prefs.pushEvent(line);
          if (ev.level === "notice") setNotice(message);
        }
        if (ev.event === "error") setError(errorToastText(ev.code, withJobNames(ev.message, jobNameIn(client))));
        if (ev.event === "recording_tick" && typeof ev.recording_id === "string") {
          dispatchRecording({ type: "tick", recordingId: ev.recording_id, elapsedMs: Number(ev.elapsed_ms) || 0 });
        }
        if (ev.event === "recording_stopped") dispatchRecording({ type: "stopped", recordingId: ev.recording_id });
      }),
      onEvent(MEETING_RECORDING_INGESTED, (p) => {
        if (!p) return;
        // A stop in the popup that kept the recording but made no job of it.
        if (!p.job_id) {
          if (p.recording_id) setLastMeetingJob({ recordingId: p.recording_id, jobId: null, path: p.path });
          return;
        }
        const jobId = p.job_id;
        prewarmAsr(null).catch(() => {});
        refresher.onMeetingRecordingIngested(p);
        void afterMeetingPrepsChange(client);
        setLastMeetingJob({ recordingId: p.recording_id, jobId });
        const folder = folderForNewJobs();
        if (folder === null) return;
        getJob(jobId)
          .then(async (detail) => {
            const job = detail?.job;
            if (!job || job.folder_id != null) return;
            await moveJobsToFolder({ job_ids: [jobId], folder_id: folder });
            await afterJobsChange(client);
          })
          .catch((e) => console.error("meeting-recording-ingested: failed to file in folder", e));
      }),
      onEvent(ASSISTANT_MEETING_CHANGED, (p) => p && refresher.onAssistantMeetingChanged(p, open())),
      onEvent(ASSISTANT_EDITS_CHANGED, (p) => p && refresher.onAssistantEditsChanged(p, open())),
      onEvent(OPEN_MEETING_NOTES, () => {
        setSelectedPrep(null);
        setView("meeting");
        setOpenJob(null);
      }),
      signalThenTake<string>(
        OPEN_FILES,
        takePendingOpenFiles,
        (paths) => void runImport(paths),
        (e) => console.error("[Talvora] take_pending_open_files failed:", e),
      ),
      // Several links may have queued before this window started: only the last one is opened.
      signalThenTake<JobLink>(
        OPEN_JOB_LINK,
        takePendingJobLinks,
        (links) => {
          const last = links[links.length - 1];
          setSettingsOpen(null);
          setOpenJob(last.job_id);
          setSeek({ segmentId: -1, seconds: last.seconds ?? 0 });
          setView("library");
        },
        (e) => console.error("[Talvora] take_pending_job_links failed:", e),
      ),
      // What start-up had to say (a recording recovered after a crash) before this window listened.
      signalThenTake<string>(
        PENDING_NOTICES,
        takePendingNotices,
        (texts) => {
          texts.forEach((text) => prefs.pushEvent(text));
          setNotice(texts.join(" "));
        },
        (e) => console.error("[Talvora] take_pending_notices failed:", e),
      ),
    ];
    try {
      unlisten.push(
        onDragDropEvent(
          fileDropHandler({
            registry: dropTargets,
            devicePixelRatio: () => window.devicePixelRatio,
            elementAt: (x, y) => document.elementFromPoint(x, y),
            setOverlay: setDropOverlay,
            importPaths: (paths) => void runImport(paths),
          }),
        ),
      );
    } catch (e) {
      console.info("[Talvora] Drag-drop listener unavailable:", e);
    }
    return () => {
      unlisten.forEach((u) => u());
      refresher.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, runImport]);
}
