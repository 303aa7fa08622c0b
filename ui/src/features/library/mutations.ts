// What a change to folders and to the meeting and browser settings invalidates.
import type { QueryClient } from "@tanstack/react-query";

import { libraryKeys } from "./keys";

export const afterFoldersChange = (client: QueryClient) => client.invalidateQueries({ queryKey: libraryKeys.folders() });
export const afterMeetingDetectionChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: libraryKeys.meetingDetectionEnabled() });
export const afterSnoozedAppsChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: libraryKeys.meetingSnoozedApps() });
export const afterMeetingFullHdChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: libraryKeys.meetingRecordingFullHd() });
export const afterBrowserExtensionHostChange = (client: QueryClient, browser: string) =>
  client.invalidateQueries({ queryKey: libraryKeys.browserExtensionHost(browser) });
export const afterAutoUpdateChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: libraryKeys.autoUpdateEnabled() });
