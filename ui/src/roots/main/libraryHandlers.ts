// What the library view's buttons and menus do: open, cancel, retry, move, rename and delete jobs
// one by one or in bulk, find personal data in them, and rename, add or delete folders.
import type { QueryClient } from "@tanstack/react-query";

import { afterEditorPiiChange } from "../../features/editing/mutations";
import { cancelJob, deleteJob, renameJob, retryJob, transcribeAgain } from "../../features/jobs/api";
import { bulkDeleteJobs, bulkRenameJobs, moveJobsToFolder, renameFolder } from "../../features/library/api";
import type { ProgressStore } from "../../features/library/liveProgress";
import type { LibraryHandlers } from "../../features/library/LibraryView";
import { afterFoldersChange } from "../../features/library/mutations";
import { afterModelsChange } from "../../features/models/mutations";
import { bulkRunPiiDetection } from "../../features/pii/api";
import { bulkPiiBannerText, bulkPiiErrorText } from "../../features/pii/bulk";
import type { SeekRequest } from "../App";

export interface LibraryHandlerDeps {
  client: QueryClient;
  progress: ProgressStore;
  // The layout's latest values.
  live: { readonly current: { openJob: string | null } };
  // Runs an action with the error cleared first; its failure becomes the error.
  act<T>(fn: () => Promise<T>): Promise<T | undefined>;
  refreshJobs(jobId?: string): void;
  closeJob(): void;
  setOpenJob(jobId: string | null): void;
  setSeek(seek: SeekRequest | null): void;
  setError(text: string | null): void;
  setCreatingUnder(parentId: string | null): void;
  setDeletingFolder(folderId: string | null): void;
  pickFiles(): Promise<void>;
}

export function libraryHandlers({
  client,
  progress,
  live,
  act,
  refreshJobs,
  closeJob,
  setOpenJob,
  setSeek,
  setError,
  setCreatingUnder,
  setDeletingFolder,
  pickFiles,
}: LibraryHandlerDeps): LibraryHandlers {
  return {
    open: (jobId) => {
      setOpenJob(jobId);
      setSeek(null);
    },
    openAt: (jobId, at) => {
      setOpenJob(jobId);
      setSeek(at);
    },
    cancel: (jobId) => {
      // The row says so at once; the job itself may take a moment to stop.
      progress.markCancelling(jobId);
      void act(async () => (await cancelJob(jobId), refreshJobs(jobId)));
    },
    retry: (jobId) =>
      void act(async () => {
        // What is installed now (a model placed by hand since the failure) decides the retry's model.
        await afterModelsChange(client);
        await retryJob(jobId);
        refreshJobs(jobId);
      }),
    transcribeAgain: (jobId, engine) => void act(async () => (await transcribeAgain({ jobId, engine }), refreshJobs(jobId))),
    move: (jobIds, folderId) => void act(async () => (await moveJobsToFolder({ job_ids: jobIds, folder_id: folderId }), refreshJobs())),
    renameJob: async (jobId, name) => (await act(async () => (await renameJob(jobId, name), refreshJobs(jobId), true))) ?? false,
    deleteJob: async (jobId) => {
      const ok = await act(async () => (await deleteJob(jobId), true));
      if (!ok) return false;
      progress.forget(jobId);
      if (live.current.openJob === jobId) closeJob();
      refreshJobs(jobId);
      return true;
    },
    bulkDelete: (jobIds) =>
      act(async () => {
        const r = await bulkDeleteJobs({ job_ids: jobIds });
        const errors = r?.errors ?? [];
        if (errors.length > 0) setError(`Deleted ${r.deleted ?? 0}, ${errors.length} errors: ${errors.join("; ")}`);
        if (live.current.openJob && jobIds.includes(live.current.openJob)) closeJob();
        refreshJobs();
      }),
    bulkRename: (jobIds, prefix, suffix) =>
      act(async () => {
        const r = await bulkRenameJobs({ job_ids: jobIds, prefix, suffix });
        const errors = r?.errors ?? [];
        if (errors.length > 0) setError(`Renamed ${r.renamed ?? 0}, ${errors.length} errors.`);
        refreshJobs();
      }),
    bulkFindPersonalData: (jobIds) =>
      act(async () => {
        const r = await bulkRunPiiDetection({ job_ids: jobIds });
        const failed = bulkPiiErrorText(r);
        if (failed !== null) setError(failed);
        void afterEditorPiiChange(client);
        refreshJobs();
        return bulkPiiBannerText(r);
      }),
    renameFolder: (folderId, name) => act(async () => (await renameFolder({ folder_id: folderId, name }), afterFoldersChange(client))),
    newSubfolder: (parentId) => setCreatingUnder(parentId),
    deleteFolder: (folderId) => setDeletingFolder(folderId),
    addFiles: () => void pickFiles(),
  };
}
