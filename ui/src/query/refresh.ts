// How back-end events refresh the cache, across features. Views never poll for job progress: the back end says
// what changed and the keys that hold it are invalidated, so whatever is on screen fetches again.
import type { QueryClient, QueryKey } from "@tanstack/react-query";

import {
  BULK_PII_STAGES,
  PII_DETECT_JOB_STAGE,
  type AssistantEditsChanged,
  type AssistantMeetingChanged,
  type MeetingRecordingIngested,
  type RecordingPrepLinked,
  type TranscriptionEvent,
} from "../ipc/events";
import { assistantKeys } from "../features/assistant/keys";
import { editorKeys } from "../features/editing/keys";
import { jobKeys } from "../features/jobs/keys";
import type { JobListItem } from "../features/jobs/api";
import { prepKeys } from "../features/preps/keys";

export const JOBS_DEBOUNCE_MS = 120;

// What the main window has open, for the rules that only concern the open transcript.
export interface OpenJob {
  jobId: string;
  prepId?: string | null;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

const isBulkPiiStage = (stage: string) => (BULK_PII_STAGES as readonly string[]).includes(stage);

export class CacheRefresher {
  private jobsTimer: unknown = null;
  private lastBulkJob: string | null = null;

  constructor(
    private readonly client: QueryClient,
    // Raised whenever a job's stored state moved on (finished, failed, cancelled, exported, or a
    // bulk personal-data run left it), so the open job's entries are fetched under a new key.
    private readonly bumpRefreshKey: () => void,
    private readonly timers: Timers = realTimers,
  ) {}

  private invalidate(queryKey: QueryKey) {
    void this.client.invalidateQueries({ queryKey });
  }

  // A burst of progress costs one list fetch: every event restarts the one timer and only its
  // expiry invalidates.
  scheduleJobsRefresh() {
    if (this.jobsTimer !== null) this.timers.clearTimeout(this.jobsTimer);
    this.jobsTimer = this.timers.setTimeout(() => {
      this.jobsTimer = null;
      this.invalidate(jobKeys.jobs());
    }, JOBS_DEBOUNCE_MS);
  }

  onTranscriptionEvent(ev: TranscriptionEvent, open: OpenJob | null = null) {
    switch (ev.event) {
      case "progress": {
        const jobId = ev.job_id ?? null;
        if (isBulkPiiStage(ev.stage)) {
          this.onBulkPiiProgress(jobId, ev.percent);
          return;
        }
        if (ev.stage === PII_DETECT_JOB_STAGE && open && jobId === open.jobId && ev.percent >= 100) {
          this.invalidate(editorKeys.editorPii(open.jobId));
        }
        // The list is fetched again only when the event tells it something new (a job that
        // started running); the percentage itself reaches its row without a fetch.
        if (jobId && !this.listShowsRunning(jobId)) this.scheduleJobsRefresh();
        return;
      }
      case "done":
      case "cancelled":
      case "error":
      case "exported":
        this.scheduleJobsRefresh();
        if (ev.job_id) this.bumpRefreshKey();
        return;
      default:
        return;
    }
  }

  private listShowsRunning(jobId: string): boolean {
    const list = this.client.getQueryData<JobListItem[]>(jobKeys.jobs());
    if (!Array.isArray(list)) return false;
    return list.some((i) => i?.job?.id === jobId && i.job.status === "running");
  }

  // A bulk run reports one job after another and ends with percent 100 and no job: each time it
  // leaves a job (or ends), that job's stored state has changed.
  private onBulkPiiProgress(jobId: string | null, percent: number) {
    const finished = percent >= 100 && !jobId;
    const previous = this.lastBulkJob;
    if ((previous !== null && jobId !== previous) || finished) {
      this.invalidate(jobKeys.jobs());
      if (previous !== null) this.invalidate(jobKeys.jobPrefix(previous));
      this.bumpRefreshKey();
    }
    this.lastBulkJob = finished ? null : jobId;
  }

  onMeetingRecordingIngested(p: MeetingRecordingIngested) {
    if (!p.job_id) return;
    this.invalidate(jobKeys.jobs());
    this.invalidate(prepKeys.meetingPreps());
  }

  onAssistantMeetingChanged(p: AssistantMeetingChanged, open: OpenJob | null) {
    this.invalidate(prepKeys.meetingPreps());
    if (!open) return;
    const sameJob = p.job_id !== undefined && p.job_id === open.jobId;
    const samePrep = p.prep_id !== undefined && open.prepId != null && p.prep_id === open.prepId;
    if (!sameJob && !samePrep) return;
    this.invalidate(editorKeys.editorPrefix(open.jobId));
    this.invalidate(prepKeys.prepForJob(open.jobId));
    this.invalidate(prepKeys.meetingNotes(open.jobId));
  }

  onAssistantEditsChanged(p: AssistantEditsChanged, open: OpenJob | null) {
    if (!open || p.job_id !== open.jobId) return;
    this.invalidate(assistantKeys.assistantEdits(open.jobId));
    this.invalidate(editorKeys.editorPrefix(open.jobId));
  }

  onRecordingPrepLinked(p: RecordingPrepLinked, currentRecordingId: string | null) {
    if (currentRecordingId === null || p.recording_id !== currentRecordingId) return;
    this.invalidate(prepKeys.prepForRecording(currentRecordingId));
  }

  dispose() {
    if (this.jobsTimer !== null) this.timers.clearTimeout(this.jobsTimer);
    this.jobsTimer = null;
  }
}
