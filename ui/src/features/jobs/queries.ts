// Queries of jobs: the job list (the one query that polls), one job, media durations, hardware.
import { queryOptions } from "@tanstack/react-query";

import { INF } from "../../query/client";
import { detectHardware, getJob, listJobs, probeMediaDurations, type JobListItem } from "./api";
import { jobKeys } from "./keys";

export const JOBS_POLL_MS = 5000;

// The job list polls only while some job still has work ahead of it.
export function jobsPollInterval(data: JobListItem[] | undefined): number | false {
  const busy = data?.some((item) => item.job.status === "queued" || item.job.status === "running");
  return busy ? JOBS_POLL_MS : false;
}

export const jobsQuery = () =>
  queryOptions({
    queryKey: jobKeys.jobs(),
    queryFn: listJobs,
    refetchInterval: (query) => jobsPollInterval(query.state.data),
  });

export const jobQuery = (jobId: string, refreshKey: number) =>
  queryOptions({ queryKey: jobKeys.job(jobId, refreshKey), queryFn: () => getJob(jobId) });

export const mediaDurationsQuery = (paths: readonly string[]) =>
  queryOptions({
    queryKey: jobKeys.mediaDurations(paths),
    queryFn: () => probeMediaDurations({ paths: [...paths].sort() }),
    staleTime: INF,
  });

export const detectHardwareQuery = (inOnboarding = false) =>
  queryOptions({
    queryKey: inOnboarding ? jobKeys.onboardingDetectHardware() : jobKeys.detectHardware(),
    queryFn: detectHardware,
    staleTime: inOnboarding ? INF : 60000,
  });
