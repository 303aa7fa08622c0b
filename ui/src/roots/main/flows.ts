// App-level flows with several steps, kept apart from the components so their order and texts can
// be checked on their own.
import type { QueryClient } from "@tanstack/react-query";

import type { JobListItem } from "../../features/jobs/api";
import { jobKeys } from "../../features/jobs/keys";
import type { Folder } from "../../features/library/api";
import { descendantIds } from "../../features/library/logic";

export interface BulkResult {
  deleted?: number;
  renamed?: number;
  errors?: string[];
}

export interface FolderDeleteDeps {
  bulkDeleteJobs(ids: string[]): Promise<BulkResult>;
  deleteFolder(id: string): Promise<unknown>;
}

// Deletes a folder, first its projects when asked. When a project cannot be deleted the folder
// stays, and the returned text says how far it got.
export async function deleteFolderWithProjects(
  folderId: string,
  alsoProjects: boolean,
  items: readonly JobListItem[],
  folders: readonly Folder[],
  deps: FolderDeleteDeps,
): Promise<{ error: string | null; deletedJobIds: string[]; folderDeleted: boolean }> {
  const ids = descendantIds(folderId, folders);
  const jobIds = items.filter((i) => i.job.folder_id != null && ids.has(i.job.folder_id)).map((i) => i.job.id);
  if (alsoProjects && jobIds.length > 0) {
    const result = await deps.bulkDeleteJobs(jobIds);
    const errors = result.errors ?? [];
    if (errors.length > 0) {
      return {
        error: `Deleted ${result.deleted ?? 0} of ${jobIds.length} projects — folder kept. ${errors[0]}`,
        deletedJobIds: [],
        folderDeleted: false,
      };
    }
  }
  await deps.deleteFolder(folderId);
  return { error: null, deletedJobIds: alsoProjects ? jobIds : [], folderDeleted: true };
}

export { nextProgress } from "../../features/library/liveProgress";

const JOB_ID = /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi;

// Messages shown in the window name jobs as the user knows them: a job id in the text becomes the
// job's name in quotes, or "a job" when the list does not hold it (the log keeps the ids).
export function withJobNames(text: string, nameOf: (jobId: string) => string | undefined): string {
  return text.replace(JOB_ID, (id) => {
    const name = nameOf(id.toLowerCase());
    return name ? `\u201c${name}\u201d` : "a job";
  });
}

// The Activity panel's line for a back-end log event, or null when the event is the back end's own
// narration (timings, chunk counts, process ids, paths): those stay in the application log. Notices
// and warnings are written for the user and show as they stand; of the info lines only the ones
// that tell the user something about their job do.
const USER_INFO_LINES = [/^Vocabulary terms the speech model cannot write, left out: /];

export function activityLine(level: unknown, message: string): string | null {
  const text = message.trim();
  if (text === "") return null;
  if (level === "notice" || level === "warn") return text;
  return USER_INFO_LINES.some((re) => re.test(text)) ? text : null;
}

// The error toast of a failed job: the code names the step that failed ("decode", "stt", ...) in
// front of the message. An event without a code shows the message alone.
export function errorToastText(code: unknown, message: string): string {
  return typeof code === "string" && code.trim() !== "" ? `${code}: ${message}` : message;
}

// The job names of the cached job list.
export function jobNameIn(client: QueryClient): (jobId: string) => string | undefined {
  return (jobId) => {
    const list = client.getQueryData<JobListItem[]>(jobKeys.jobs());
    if (!Array.isArray(list)) return undefined;
    const job = list.find((i) => i?.job?.id?.toLowerCase() === jobId)?.job;
    return job?.name;
  };
}
