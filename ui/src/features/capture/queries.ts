// Queries of capture: free space, permissions and the recording formats.
import { queryOptions } from "@tanstack/react-query";

import { INF } from "../../query/client";
import {
  checkAutomationPermission,
  checkDictationAccessibility,
  checkMicrophonePermission,
  checkScreenRecordingPermission,
  getFreeSpace,
  getMeetingRecordingFormat,
  getVideoFormatSupport,
} from "./api";
import { captureKeys } from "./keys";

export const freeSpaceQuery = (inOnboarding = false) =>
  queryOptions({
    queryKey: inOnboarding ? captureKeys.onboardingFreeSpace() : captureKeys.freeSpace(),
    queryFn: getFreeSpace,
    staleTime: 30000,
  });

const permissionChecks = {
  microphone: checkMicrophonePermission,
  "screen-recording": checkScreenRecordingPermission,
  accessibility: checkDictationAccessibility,
} as const;

export const permissionQuery = (kind: keyof typeof permissionChecks) =>
  queryOptions({ queryKey: captureKeys.permission(kind), queryFn: () => permissionChecks[kind](), staleTime: 30000 });
export const automationPermissionQuery = (bundleId: string) =>
  queryOptions({
    queryKey: captureKeys.automationPermission(bundleId),
    queryFn: () => checkAutomationPermission(bundleId),
    staleTime: 30000,
  });

export const meetingRecordingFormatQuery = () =>
  queryOptions({ queryKey: captureKeys.meetingRecordingFormat(), queryFn: getMeetingRecordingFormat, staleTime: 30000 });
export const videoFormatSupportQuery = () =>
  queryOptions({ queryKey: captureKeys.videoFormatSupport(), queryFn: getVideoFormatSupport, staleTime: INF });
