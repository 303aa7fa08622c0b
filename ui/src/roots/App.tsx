// The main window's root: the frame every screen of the application lives in. For now it holds
// the sidebar with the wordmark and the activity lines, the library's session count, the job a
// link opened, and the window-wide listeners that keep the cache fresh.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";

import { takePendingJobLinks, type JobLink } from "../features/app/api";
import type { JobListItem } from "../features/jobs/api";
import { jobsQuery } from "../features/jobs/queries";
import {
  ASSISTANT_EDITS_CHANGED,
  ASSISTANT_MEETING_CHANGED,
  MEETING_RECORDING_INGESTED,
  OPEN_JOB_LINK,
  TRANSCRIPTION_EVENT,
  onEvent,
  signalThenTake,
} from "../ipc/events";
import { errorText } from "../ipc/invoke";
import { prefStore } from "../prefs";
import { CacheRefresher, type OpenJob } from "../query/refresh";
import { ActivityPanel } from "./main/ActivityPanel";
import { Toasts } from "./main/Toasts";
import { Wordmark } from "./main/Wordmark";
import "./main/app.css";

interface OpenedJob {
  jobId: string;
  // Where the link asked playback to start; null for the beginning.
  seconds: number | null;
}

export function sessionCountLine(n: number): string {
  if (n === 0) return "Drop files here to add them.";
  return n === 1 ? "1 session" : `${n} sessions`;
}

function useWindowListeners(openJob: OpenedJob | null, setOpenJob: (j: OpenedJob) => void) {
  const client = useQueryClient();
  const [, setRefreshKey] = useState(0);
  const openRef = useRef<OpenJob | null>(null);
  openRef.current = openJob ? { jobId: openJob.jobId } : null;

  useEffect(() => {
    const prefs = prefStore();
    const refresher = new CacheRefresher(client, () => setRefreshKey((k) => k + 1));
    const unlisten = [
      onEvent(TRANSCRIPTION_EVENT, (ev) => {
        if (!ev || typeof ev !== "object") return;
        refresher.onTranscriptionEvent(ev, openRef.current);
        if (ev.event === "log") prefs.pushEvent(`[${ev.level}] ${ev.message}`);
      }),
      onEvent(MEETING_RECORDING_INGESTED, (p) => p && refresher.onMeetingRecordingIngested(p)),
      onEvent(ASSISTANT_MEETING_CHANGED, (p) => p && refresher.onAssistantMeetingChanged(p, openRef.current)),
      onEvent(ASSISTANT_EDITS_CHANGED, (p) => p && refresher.onAssistantEditsChanged(p, openRef.current)),
      // Several links may have queued before this window started: only the last one is opened.
      signalThenTake<JobLink>(
        OPEN_JOB_LINK,
        takePendingJobLinks,
        (links) => {
          const last = links[links.length - 1];
          setOpenJob({ jobId: last.job_id, seconds: last.seconds ?? null });
        },
        (error) => console.error("[Talvora] take_pending_job_links failed:", error),
      ),
    ];
    return () => {
      unlisten.forEach((u) => u());
      refresher.dispose();
    };
  }, [client, setOpenJob]);
}

function OpenJobPanel({ job, items, onBack }: { job: OpenedJob; items: JobListItem[] | undefined; onBack(): void }) {
  const name = items?.find((i) => i.job.id === job.jobId)?.job.name ?? job.jobId;
  return (
    <section className="open-job" data-testid="open-job" data-job-id={job.jobId}>
      <button type="button" className="link-button" onClick={onBack}>
        ← Back
      </button>
      <h2>{name}</h2>
      <p className="muted">
        {job.seconds !== null ? `Opened from a link at ${job.seconds} s.` : "Opened from a link."} The transcript
        view is not part of this build yet.
      </p>
    </section>
  );
}

export default function App() {
  const jobs = useQuery(jobsQuery());
  const [openJob, setOpenJob] = useState<OpenedJob | null>(null);
  // The failure the user dismissed, by when it happened: a later failure shows again.
  const [dismissedAt, setDismissedAt] = useState(0);
  useWindowListeners(openJob, setOpenJob);

  const loadError = jobs.isError && jobs.errorUpdatedAt !== dismissedAt ? jobs.error : null;

  return (
    <div className="frame">
      <aside className="sidebar">
        <div className="sidebar-top">
          <Wordmark />
        </div>
        <div className="sidebar-fill" />
        <ActivityPanel />
      </aside>
      <main className="main-area">
        {openJob ? (
          <OpenJobPanel job={openJob} items={jobs.data} onBack={() => setOpenJob(null)} />
        ) : (
          <section className="library">
            <h1>All projects</h1>
            <p className="muted" data-testid="job-count">
              {jobs.isSuccess ? sessionCountLine(jobs.data.length) : jobs.isPending ? "Loading…" : ""}
            </p>
          </section>
        )}
      </main>
      <Toasts
        error={loadError !== null ? `Library failed to load: ${errorText(loadError)}` : null}
        notice={null}
        onDismissError={() => setDismissedAt(jobs.errorUpdatedAt)}
        onDismissNotice={() => {}}
      />
    </div>
  );
}
