// Queries of personal-data settings and of a job's personal-data state.
import { queryOptions } from "@tanstack/react-query";

import { getPiiProfile, getPiiState } from "./api";
import { piiKeys } from "./keys";

export const piiProfileQuery = () => queryOptions({ queryKey: piiKeys.piiProfile(), queryFn: getPiiProfile });

export const piiStateQuery = (jobId: string) =>
  queryOptions({ queryKey: piiKeys.state(jobId), queryFn: () => getPiiState({ job_id: jobId }) });
