// The shared queries: key, fetch and the options that differ from the cache's defaults. Views
// call `useQuery(jobsQuery())` and the like, so two views asking for the same data share one
// entry and one fetch.
import { queryOptions } from "@tanstack/react-query";

import * as cmd from "../ipc/commands";
import type { JobListItem } from "../ipc/commands";
import { appVersion } from "../ipc/framework";
import { keys } from "./keys";

export const JOBS_POLL_MS = 5000;
export const FN_KEY_POLL_MS = 2000;
export const ASSISTANT_ACTIVITY_POLL_MS = 5000;
export const ASSISTANT_ACTIVITY_LIMIT = 100;
export const LIBRARY_SEARCH_K = 20;

const INF = Infinity;

// The job list is the one query that polls, and only while some job still has work ahead of it.
export function jobsPollInterval(data: JobListItem[] | undefined): number | false {
  const busy = data?.some((item) => item.job.status === "queued" || item.job.status === "running");
  return busy ? JOBS_POLL_MS : false;
}

export const jobsQuery = () =>
  queryOptions({
    queryKey: keys.jobs(),
    queryFn: cmd.listJobs,
    refetchInterval: (query) => jobsPollInterval(query.state.data),
  });

export const jobQuery = (jobId: string, refreshKey: number) =>
  queryOptions({ queryKey: keys.job(jobId, refreshKey), queryFn: () => cmd.getJob(jobId) });

export const editorQuery = (jobId: string, refreshKey: number) =>
  queryOptions({ queryKey: keys.editor(jobId, refreshKey), queryFn: () => cmd.getJob(jobId) });

export const editorTranslationsQuery = (jobId: string, lang: string | null, refreshKey: number) =>
  queryOptions({
    queryKey: keys.editorTranslations(jobId, lang, refreshKey),
    queryFn: () => cmd.listTranslations({ job_id: jobId, target_lang: lang ?? "" }),
    enabled: lang !== null && lang !== "",
  });

export const editorPiiQuery = (jobId: string) =>
  queryOptions({ queryKey: keys.editorPii(jobId), queryFn: () => cmd.getPiiState({ job_id: jobId }) });

export const pendingAnalysisQuery = (jobId: string) =>
  queryOptions({ queryKey: keys.editorAnalysisPending(jobId), queryFn: () => cmd.getPendingAnalysis(jobId) });

export const assistantEditsQuery = (jobId: string) =>
  queryOptions({ queryKey: keys.assistantEdits(jobId), queryFn: () => cmd.listAssistantEdits(jobId) });

export const meetingNotesQuery = (jobId: string, isMeeting: boolean) =>
  queryOptions({ queryKey: keys.meetingNotes(jobId), queryFn: () => cmd.getMeetingNotes(jobId), enabled: isMeeting });

export const prepForJobQuery = (jobId: string, isMeeting: boolean) =>
  queryOptions({ queryKey: keys.prepForJob(jobId), queryFn: () => cmd.getPrepForJob(jobId), enabled: isMeeting });

export const foldersQuery = () => queryOptions({ queryKey: keys.folders(), queryFn: cmd.listFolders });

export const modelsQuery = (inOnboarding = false) =>
  queryOptions({
    queryKey: keys.models(),
    queryFn: cmd.listModels,
    ...(inOnboarding ? { staleTime: 60000 } : {}),
  });

export const speechModelsQuery = () => queryOptions({ queryKey: keys.speechModels(), queryFn: cmd.getSpeechModels });

export const speakerModelStatusQuery = () =>
  queryOptions({ queryKey: keys.speakerModelStatus(), queryFn: cmd.getSpeakerModelStatus });

export const dictationHotkeyStatusQuery = () =>
  queryOptions({ queryKey: keys.dictationHotkeyStatus(), queryFn: cmd.getDictationHotkeyStatus, staleTime: INF });

export const meetingPrepsQuery = () => queryOptions({ queryKey: keys.meetingPreps(), queryFn: cmd.listMeetingPreps });

export const prepForRecordingQuery = (recordingId: string | null) =>
  queryOptions({
    queryKey: keys.prepForRecording(recordingId ?? ""),
    queryFn: () => cmd.getPrepForRecording(recordingId ?? ""),
    staleTime: INF,
    enabled: recordingId !== null,
  });

export const librarySearchQuery = (query: string, folderIds?: readonly string[]) =>
  queryOptions({
    queryKey: keys.librarySearch(query, folderIds),
    queryFn: () =>
      cmd.librarySearch({
        query,
        ...(folderIds && folderIds.length > 0 ? { folder_scope: [...folderIds] } : {}),
        k: LIBRARY_SEARCH_K,
      }),
    staleTime: 10000,
    enabled: query.trim() !== "",
  });

export const vocabularyQuery = (scope: string, request: { scope_kind: string | null; scope_id: string | null }) =>
  queryOptions({ queryKey: keys.vocabulary(scope), queryFn: () => cmd.listVocabulary(request) });

export const globalVocabularyQuery = () =>
  queryOptions({ queryKey: keys.vocabularyGlobal(), queryFn: () => cmd.listVocabulary(), staleTime: 30000 });

export const unwritableTermsQuery = (terms: readonly string[], forCandidates = false) =>
  queryOptions({
    queryKey: forCandidates ? keys.vocabularyCandidatesUnwritable(terms) : keys.vocabularyUnwritable(terms),
    queryFn: () => cmd.unwritableVocabularyTerms([...terms]),
    enabled: terms.length > 0,
  });

export const vocabularyCandidatesQuery = (path: string, language: string | null) =>
  queryOptions({
    queryKey: keys.vocabularyCandidates(path, language),
    queryFn: () => cmd.extractVocabularyCandidates(path, language),
    staleTime: INF,
    retry: false,
  });

export const mediaDurationsQuery = (paths: readonly string[]) =>
  queryOptions({
    queryKey: keys.mediaDurations(paths),
    queryFn: () => cmd.probeMediaDurations({ paths: [...paths].sort() }),
    staleTime: INF,
  });

export const detectHardwareQuery = (inOnboarding = false) =>
  queryOptions({
    queryKey: inOnboarding ? keys.onboardingDetectHardware() : keys.detectHardware(),
    queryFn: cmd.detectHardware,
    staleTime: inOnboarding ? INF : 60000,
  });

export const freeSpaceQuery = (inOnboarding = false) =>
  queryOptions({
    queryKey: inOnboarding ? keys.onboardingFreeSpace() : keys.freeSpace(),
    queryFn: cmd.getFreeSpace,
    staleTime: 30000,
  });

export const analyzeSettingsQuery = () =>
  queryOptions({ queryKey: keys.analyzeSettings(), queryFn: cmd.getAnalyzeSettings });
export const activeLlmProviderQuery = () =>
  queryOptions({ queryKey: keys.activeLlmProvider(), queryFn: cmd.getActiveLlmProviderId });
export const llmSettingsQuery = () =>
  queryOptions({ queryKey: keys.llmSettings(), queryFn: cmd.getLlmSettings, staleTime: 60000 });
export const llmHasKeyQuery = (provider: string) =>
  queryOptions({ queryKey: keys.llmHasKey(provider), queryFn: () => cmd.hasLlmApiKey({ provider }), staleTime: 30000 });
export const globalEmbeddingStatusQuery = () =>
  queryOptions({ queryKey: keys.embeddingStatusGlobal(), queryFn: () => cmd.embeddingStatus(), staleTime: 10000 });

export const assistantAccessQuery = () =>
  queryOptions({ queryKey: keys.assistantAccess(), queryFn: cmd.getAssistantAccess });
export const assistantExtensionPathQuery = () =>
  queryOptions({ queryKey: keys.assistantExtensionPath(), queryFn: cmd.assistantExtensionPath, retry: false });
export const assistantServerPathQuery = () =>
  queryOptions({ queryKey: keys.assistantServerPath(), queryFn: cmd.assistantServerPath });
export const assistantActivityQuery = () =>
  queryOptions({
    queryKey: keys.assistantActivity(),
    queryFn: () => cmd.listAssistantActivity(ASSISTANT_ACTIVITY_LIMIT),
    refetchInterval: ASSISTANT_ACTIVITY_POLL_MS,
  });

export const piiProfileQuery = () => queryOptions({ queryKey: keys.piiProfile(), queryFn: cmd.getPiiProfile });

const permissionChecks = {
  microphone: cmd.checkMicrophonePermission,
  "screen-recording": cmd.checkScreenRecordingPermission,
  accessibility: cmd.checkDictationAccessibility,
} as const;

export const permissionQuery = (kind: keyof typeof permissionChecks) =>
  queryOptions({ queryKey: keys.permission(kind), queryFn: () => permissionChecks[kind](), staleTime: 30000 });
export const automationPermissionQuery = (bundleId: string) =>
  queryOptions({
    queryKey: keys.automationPermission(bundleId),
    queryFn: () => cmd.checkAutomationPermission(bundleId),
    staleTime: 30000,
  });
export const browserExtensionHostQuery = (browser: string) =>
  queryOptions({
    queryKey: keys.browserExtensionHost(browser),
    queryFn: () => cmd.browserExtensionHostInstalled(browser),
    staleTime: 10000,
  });

export const appVersionQuery = () => queryOptions({ queryKey: keys.appVersion(), queryFn: appVersion, staleTime: INF });
export const autoUpdateEnabledQuery = () =>
  queryOptions({ queryKey: keys.autoUpdateEnabled(), queryFn: cmd.getAutoUpdateEnabled });
export const defaultParagraphStyleQuery = () =>
  queryOptions({ queryKey: keys.defaultParagraphStyle(), queryFn: cmd.getDefaultParagraphStyle, staleTime: INF });
export const meetingDetectionEnabledQuery = () =>
  queryOptions({ queryKey: keys.meetingDetectionEnabled(), queryFn: cmd.getMeetingDetection, staleTime: INF });
export const meetingSnoozedAppsQuery = () =>
  queryOptions({ queryKey: keys.meetingSnoozedApps(), queryFn: cmd.getMeetingSnoozedApps, staleTime: 30000 });
export const meetingRecordingFormatQuery = () =>
  queryOptions({ queryKey: keys.meetingRecordingFormat(), queryFn: cmd.getMeetingRecordingFormat, staleTime: 30000 });
export const meetingRecordingFullHdQuery = () =>
  queryOptions({ queryKey: keys.meetingRecordingFullHd(), queryFn: cmd.getMeetingRecordingFullHd, staleTime: INF });
export const videoFormatSupportQuery = () =>
  queryOptions({ queryKey: keys.videoFormatSupport(), queryFn: cmd.getVideoFormatSupport, staleTime: INF });

interface FnKeyStatus {
  listening: boolean;
  used_by_system: boolean;
}

// Polled while the Fn trigger is chosen, until the key is heard and the system leaves it alone.
export function fnKeyPollInterval(data: FnKeyStatus | undefined): number | false {
  return data && data.listening && !data.used_by_system ? false : FN_KEY_POLL_MS;
}

export const fnKeyStatusQuery = (fnTriggerChosen: boolean) =>
  queryOptions({
    queryKey: keys.fnKeyStatus(),
    queryFn: () => cmd.getFnKeyStatus() as Promise<FnKeyStatus>,
    enabled: fnTriggerChosen,
    refetchInterval: (query) => fnKeyPollInterval(query.state.data),
  });
