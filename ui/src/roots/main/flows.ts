// App-level flows with several steps, kept apart from the components so their order and texts can
// be checked on their own.
import type { JobListItem } from "../../features/jobs/api";
import type { Folder } from "../../features/library/api";
import { descendantIds } from "../../features/library/logic";
import type { TranscriptionEvent } from "../../ipc/events";
import type { LiveProgress } from "../../features/library/JobTable";
import { BULK_PII_STAGES, PII_DETECT_JOB_STAGE, OSTREL_STAGES } from "../../ipc/events";
import { stageLabel } from "../../features/jobs/format";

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

// Per-job live progress from `transcription-event`: ordinary stages record percent and label; the
// end of a job drops its entry. Other stages belong to the views that start them.
export function nextProgress(
  current: ReadonlyMap<string, LiveProgress>,
  ev: TranscriptionEvent,
): ReadonlyMap<string, LiveProgress> {
  if (ev.event === "progress") {
    const id = ev.job_id;
    if (!id) return current;
    const special = [...BULK_PII_STAGES, PII_DETECT_JOB_STAGE, ...OSTREL_STAGES] as string[];
    if (special.includes(ev.stage)) return current;
    const next = new Map(current);
    const percent = typeof ev.percent === "number" && Number.isFinite(ev.percent) ? ev.percent : 0;
    next.set(id, { percent, stage: ev.stage ? stageLabel(ev.stage) : null });
    return next;
  }
  if (ev.event === "done" || ev.event === "cancelled" || ev.event === "error" || ev.event === "exported") {
    if (!ev.job_id || !current.has(ev.job_id)) return current;
    const next = new Map(current);
    next.delete(ev.job_id);
    return next;
  }
  return current;
}
