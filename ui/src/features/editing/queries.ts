// Queries of the transcript editor: the job as the editor shows it, its translations, personal data
// and pending analysis, and the default paragraph style.
import { queryOptions } from "@tanstack/react-query";

import { INF } from "../../query/client";
import { getPendingAnalysis, listTranslations } from "../analysis/api";
import { getJob } from "../jobs/api";
import { getPiiState } from "../pii/api";
import { getDefaultParagraphStyle } from "./api";
import { editorKeys } from "./keys";

export const editorQuery = (jobId: string, refreshKey: number) =>
  queryOptions({ queryKey: editorKeys.editor(jobId, refreshKey), queryFn: () => getJob(jobId) });

export const editorTranslationsQuery = (jobId: string, lang: string | null, refreshKey: number) =>
  queryOptions({
    queryKey: editorKeys.editorTranslations(jobId, lang, refreshKey),
    queryFn: () => listTranslations({ job_id: jobId, target_lang: lang ?? "" }),
    enabled: lang !== null && lang !== "",
  });

export const editorPiiQuery = (jobId: string) =>
  queryOptions({ queryKey: editorKeys.editorPii(jobId), queryFn: () => getPiiState({ job_id: jobId }) });

export const pendingAnalysisQuery = (jobId: string) =>
  queryOptions({ queryKey: editorKeys.editorAnalysisPending(jobId), queryFn: () => getPendingAnalysis(jobId) });

export const defaultParagraphStyleQuery = () =>
  queryOptions({ queryKey: editorKeys.defaultParagraphStyle(), queryFn: getDefaultParagraphStyle, staleTime: INF });
