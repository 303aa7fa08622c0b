// Queries of the library: folders, the browser-extension host, updates and meeting detection.
import { queryOptions } from "@tanstack/react-query";

import { INF } from "../../query/client";
import {
  browserExtensionHostInstalled,
  getAutoUpdateEnabled,
  getMeetingDetection,
  getMeetingRecordingFullHd,
  getMeetingSnoozedApps,
  listFolders,
} from "./api";
import { libraryKeys } from "./keys";

export const foldersQuery = () => queryOptions({ queryKey: libraryKeys.folders(), queryFn: listFolders });

export const browserExtensionHostQuery = (browser: string) =>
  queryOptions({
    queryKey: libraryKeys.browserExtensionHost(browser),
    queryFn: () => browserExtensionHostInstalled(browser),
    staleTime: 10000,
  });
export const autoUpdateEnabledQuery = () =>
  queryOptions({ queryKey: libraryKeys.autoUpdateEnabled(), queryFn: getAutoUpdateEnabled });
export const meetingDetectionEnabledQuery = () =>
  queryOptions({ queryKey: libraryKeys.meetingDetectionEnabled(), queryFn: getMeetingDetection, staleTime: INF });
export const meetingSnoozedAppsQuery = () =>
  queryOptions({ queryKey: libraryKeys.meetingSnoozedApps(), queryFn: getMeetingSnoozedApps, staleTime: 30000 });
export const meetingRecordingFullHdQuery = () =>
  queryOptions({ queryKey: libraryKeys.meetingRecordingFullHd(), queryFn: getMeetingRecordingFullHd, staleTime: INF });
