// The main window's root: the frame every screen of the application lives in. It owns the sidebar,
// the banner strip, the state the views switch on (the views themselves are in main/MainBody), the
// job actions the library offers (built in main/libraryHandlers), the window-wide listeners
// (main/useWindowEvents: files and links handed over by the system, meeting recordings, progress),
// and the error and notice toasts.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { ExportHost } from "../features/export/ExportDialogs";
import { transferDialogs } from "../features/transfer/store";
import { TransferHost } from "../features/transfer/TransferHost";
import { OpenSettingsContext, type OpenSettings, type SettingsCategoryId } from "../features/settings/categories";
import { OnboardingProvider } from "../features/onboarding/OnboardingTour";
import { SettingsScreen } from "../features/settings/SettingsScreen";
import { getActiveRecording } from "../features/capture/api";
import { LiveValue, useLiveSelect } from "../features/capture/liveValue";
import { NO_RECORDING, reconcileFrom, recordingReducer, type RecordingAction, type RecordingState } from "../features/capture/recordingState";
import { setDictationConfig } from "../features/dictation/api";
import type { LastMeetingJob } from "../features/meeting/MeetingView";
import { usePrepSlot } from "../features/meeting/PrepSlot";
import type { SuggestedDate } from "../features/preps/meetingNotesLogic";
import { saveMeetingPrep } from "../features/preps/api";
import { afterMeetingPrepsChange } from "../features/preps/mutations";
import { readPrepSummaries } from "../features/preps/prepDate";
import { meetingPrepsQuery } from "../features/preps/queries";
import { enqueueDocumentJob, enqueueJob, type JobListItem } from "../features/jobs/api";
import { ImportDialog } from "../features/jobs/ImportDialog";
import { enqueueRequests, type ImportOptions } from "../features/jobs/importLogic";
import { afterJobsChange } from "../features/jobs/mutations";
import { jobsQuery } from "../features/jobs/queries";
import { bulkDeleteJobs, createFolder, deleteFolder, renameFolder, type Folder } from "../features/library/api";
import { ProgressStore } from "../features/library/liveProgress";
import { DeleteFolderDialog, type FolderDeleteInfo } from "../features/library/LibraryDialogs";
import { UNFILED, NO_FILTERS, applyFilters, descendantIds, folderCounts, inSelection, type Filters, type FolderSelection } from "../features/library/logic";
import { afterFoldersChange } from "../features/library/mutations";
import { foldersQuery } from "../features/library/queries";
import { prewarmAsr, setDictationPrewarm } from "../features/models/api";
import { openDialog } from "../ipc/framework";
import { errorText } from "../ipc/invoke";
import { usePrefs } from "../prefs";
import { AutomationNotice } from "./main/AutomationNotice";
import { Banners } from "./main/Banners";
import { PICKER_FILTERS } from "./main/files";
import { deleteFolderWithProjects } from "./main/flows";
import { importPaths } from "./main/importRoutine";
import { Sidebar, type MainView } from "./main/Sidebar";
import { libraryHandlers } from "./main/libraryHandlers";
import { MainBody } from "./main/MainBody";
import { Toasts } from "./main/Toasts";
import { useWindowEvents } from "./main/useWindowEvents";
import "./main/app.css";
import { afterDictationConfigChange } from "../features/dictation/mutations";

// A point to start at when a job is opened from a link or a search hit; segment -1 means the time
// alone decides.
export interface SeekRequest {
  segmentId: number;
  seconds: number;
}

// The main window: the layout (or the settings screen) under the welcome tour, which opens on the
// first start.
export default function App() {
  return (
    <OnboardingProvider>
      <MainLayout />
    </OnboardingProvider>
  );
}

function MainLayout() {
  const client = useQueryClient();
  const jobs = useQuery(jobsQuery());
  const folders = useQuery(foldersQuery());
  const items: JobListItem[] = useMemo(() => jobs.data ?? [], [jobs.data]);
  const folderList: Folder[] = useMemo(() => folders.data ?? [], [folders.data]);

  const [view, setView] = useState<MainView>("library");
  // The settings screen replaces the layout while open, at the category asked for if any.
  const [settingsOpen, setSettingsOpen] = useState<{ category?: SettingsCategoryId } | null>(null);
  const openSettings: OpenSettings = useCallback((category) => setSettingsOpen(category ? { category } : {}), []);
  const [openJob, setOpenJob] = useState<string | null>(null);
  const [seek, setSeek] = useState<SeekRequest | null>(null);
  const [selection, setSelection] = useState<FolderSelection>(null);
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  // Live progress stays out of this component's state: an event re-renders only its own row.
  const [progress] = useState(() => new ProgressStore());
  const [refreshKey, setRefreshKey] = useState(0);
  const [importFiles, setImportFiles] = useState<string[] | null>(null);
  const [collapsed, setCollapsed] = useState(false);
  const [creatingUnder, setCreatingUnder] = useState<string | null>(null);
  const [deletingFolder, setDeletingFolder] = useState<string | null>(null);
  const [dropOverlay, setDropOverlay] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // The running recording as its events report it.
  // Its clock moves on every tick: the window follows only whether one runs, the sidebar's clock the rest.
  const [recording] = useState(() => new LiveValue<RecordingState>(NO_RECORDING));
  const dispatchRecording = useCallback((a: RecordingAction) => recording.set(recordingReducer(recording.get(), a)), [recording]);
  const recordingActive = useLiveSelect(recording, (r) => r.active);
  // The prep open in the meeting view.
  const [selectedPrep, setSelectedPrep] = useState<string | null>(null);
  // Raised by the Record button; the meeting view starts a recording once per raise.
  const [autoStart, setAutoStart] = useState({ counter: 0, handled: 0 });
  const [lastMeetingJob, setLastMeetingJob] = useState<LastMeetingJob | null>(null);
  const preps = useQuery({ ...meetingPrepsQuery(), select: readPrepSummaries });
  // The upcoming labels ("Today", "· Not recorded") follow the clock.
  const [now, setNow] = useState(() => Date.now());
  // The load failure the user dismissed, by when it happened: a later failure shows again.
  const [dismissedAt, setDismissedAt] = useState(0);
  const preWarm = usePrefs((p) => p.dictationPreWarm);
  const dictationMode = usePrefs((p) => p.dictationMode);
  const silenceMs = usePrefs((p) => p.dictationSilenceMs);
  const pasteMode = usePrefs((p) => p.dictationPasteMode);
  const trigger = usePrefs((p) => p.dictationTrigger);

  // Listeners registered once read the latest values through refs.
  const live = useRef({ openJob, selection, importFiles, items });
  live.current = { openJob, selection, importFiles, items };

  const folderForNewJobs = (): string | null => {
    const s = live.current.selection;
    return s === null || s === UNFILED ? null : s;
  };
  const refreshJobs = useCallback((jobId?: string) => void afterJobsChange(client, jobId), [client]);

  // Every action clears the error first and puts its failure there.
  const act = useCallback(async <T,>(fn: () => Promise<T>): Promise<T | undefined> => {
    setError(null);
    try {
      return await fn();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    }
  }, []);

  const runImport = useCallback(
    (paths: readonly string[]) =>
      importPaths(paths, {
        setError,
        openBundleImport: (path) => transferDialogs.openImport(path),
        prewarm: () => prewarmAsr(null),
        dialogFiles: () => live.current.importFiles,
        setDialogFiles: (p) => {
          live.current.importFiles = p;
          setImportFiles(p);
        },
        enqueueDocument: (path) => enqueueDocumentJob({ path, folder_id: folderForNewJobs() }),
        refreshJobs: () => refreshJobs(),
      }),
    [refreshJobs],
  );

  const pickFiles = useCallback(async () => {
    try {
      const chosen = await openDialog({ multiple: true, directory: false, filters: PICKER_FILTERS });
      if (chosen === null) return;
      await runImport(Array.isArray(chosen) ? chosen : [chosen]);
    } catch (e) {
      setError(errorText(e));
    }
  }, [runImport]);

  // The back end holds the dictation preferences from the start and after every change.
  useEffect(() => {
    setDictationConfig({ mode: dictationMode, silence_to_end_ms: silenceMs, paste_mode: pasteMode, trigger }).then(
      () => void afterDictationConfigChange(client),
      (e) => console.error("[dictation] set_dictation_config failed:", e),
    );
  }, [client, dictationMode, silenceMs, pasteMode, trigger]);

  useEffect(() => {
    getActiveRecording().then(
      (a) => dispatchRecording(reconcileFrom(a)),
      () => {},
    );
    const t = setInterval(() => setNow(Date.now()), 60000);
    return () => clearInterval(t);
  }, []);

  useEffect(() => {
    if (!preWarm) return;
    setDictationPrewarm(true).catch((e) => console.error("[dictation] startup prewarm failed:", e));
    // Once per window life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useWindowEvents({
    client,
    progress,
    live,
    runImport,
    folderForNewJobs,
    dispatchRecording,
    setRefreshKey,
    setError,
    setNotice,
    setLastMeetingJob,
    setSelectedPrep,
    setView,
    setOpenJob,
    setSeek,
    setSettingsOpen,
    setDropOverlay,
  });

  const counts = useMemo(() => folderCounts(items, folderList), [items, folderList]);
  const selected = useMemo(() => inSelection(items, selection, folderList), [items, selection, folderList]);
  const shown = useMemo(() => applyFilters(selected, filters, folderList), [selected, filters, folderList]);

  const closeJob = () => {
    setOpenJob(null);
    setSeek(null);
  };

  const handlers = libraryHandlers({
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
  });

  const folderDeleteInfo = (id: string | null): FolderDeleteInfo | null => {
    const f = folderList.find((x) => x.id === id);
    if (!f) return null;
    const ids = descendantIds(f.id, folderList);
    return {
      name: f.name,
      subfolders: ids.size - 1,
      projects: items.filter((i) => i.job.folder_id != null && ids.has(i.job.folder_id)).length,
    };
  };

  const submitImport = async (options: ImportOptions) => {
    const files = importFiles ?? [];
    setImportFiles(null);
    live.current.importFiles = null;
    setError(null);
    for (const request of enqueueRequests(files, options, folderForNewJobs())) {
      try {
        await enqueueJob(request);
        refreshJobs();
      } catch (e) {
        setError(errorText(e));
        return;
      }
    }
  };

  const leavePrep = useCallback(() => setSelectedPrep(null), []);
  // The date offered to a follow-up prep opened from a transcript's notes.
  const [suggestedDate, setSuggestedDate] = useState<{ prepId: string; date: SuggestedDate } | null>(null);
  const prepSlot = usePrepSlot(
    view === "meeting" ? selectedPrep : null,
    leavePrep,
    suggestedDate !== null && suggestedDate.prepId === selectedPrep ? suggestedDate.date : null,
  );
  // A prep opened from a transcript; refused while a recording runs (the meeting view is busy).
  const openPrep = (prepId: string, date: SuggestedDate | null) => {
    if (recordingActive) return false;
    setSuggestedDate(date === null ? null : { prepId, date });
    setSelectedPrep(prepId);
    setView("meeting");
    closeJob();
    return true;
  };

  // A new empty prep in the selected folder, opened in the meeting view.
  const prepareMeeting = () =>
    act(async () => {
      const saved = await saveMeetingPrep({
        title: "",
        planned_at: null,
        notes_md: "",
        language: null,
        folder_id: folderForNewJobs(),
        people: [],
        vocabulary: [],
      });
      await afterMeetingPrepsChange(client);
      if (saved?.id) setSelectedPrep(saved.id);
      setView("meeting");
      closeJob();
    });

  const openStatus = openJob ? items.find((i) => i.job.id === openJob)?.job.status : undefined;
  const openKind = openJob ? items.find((i) => i.job.id === openJob)?.job.source_kind : undefined;
  const loadError = jobs.isError && jobs.errorUpdatedAt !== dismissedAt ? jobs.error : null;
  const errorShown = error ?? (loadError !== null ? `Library failed to load: ${errorText(loadError)}` : null);

  if (settingsOpen) {
    return (
      <div className="frame">
        <div className="drag-strip" data-talvora-drag-region="" />
        <main className="main-area" aria-label="Settings">
          <SettingsScreen initialCategory={settingsOpen.category} onBack={() => setSettingsOpen(null)} />
        </main>
      </div>
    );
  }

  const body = (
    <MainBody
      openJob={openJob}
      openStatus={openStatus}
      refreshKey={refreshKey}
      seek={seek}
      setSeek={setSeek}
      setOpenJob={setOpenJob}
      closeJob={closeJob}
      openPrep={openPrep}
      view={view}
      setView={setView}
      openSettings={openSettings}
      items={items}
      folderList={folderList}
      selection={selection}
      selected={selected}
      shown={shown}
      filters={filters}
      setFilters={setFilters}
      progress={progress}
      handlers={handlers}
      loading={jobs.isPending}
      selectedPrep={selectedPrep}
      prepSlot={prepSlot}
      autoStart={autoStart}
      setAutoStart={setAutoStart}
      lastMeetingJob={lastMeetingJob}
      leavePrep={leavePrep}
    />
  );

  const layout = (
    <div className="frame">
      <div className="drag-strip" data-talvora-drag-region="" />
      {/* Keyboard order: the page's own content first, then the banners above it, then the
          sidebar; the styles put banners and sidebar back where they show. */}
      <main className="main-area">
        {body}
        <div className="main-banners">
          <Banners onError={setError} documentOpen={openJob !== null && openKind === "document"} />
          <AutomationNotice />
        </div>
      </main>
      <Sidebar
        collapsed={collapsed}
        setCollapsed={setCollapsed}
        view={view}
        jobOpen={openJob !== null}
        onView={(v) => {
          setView(v);
          closeJob();
        }}
        onImport={() => void pickFiles()}
        onRecord={() => {
          if (view !== "meeting") setSelectedPrep(null);
          setView("meeting");
          closeJob();
          if (!recordingActive) setAutoStart((a) => ({ ...a, counter: a.counter + 1 }));
        }}
        onSettings={() => openSettings()}
        recording={recording}
        upcoming={{
          preps: preps.data ?? [],
          openPrep: view === "meeting" && openJob === null ? selectedPrep : null,
          now,
          onOpen: (prepId) => {
            setSelectedPrep(prepId);
            setView("meeting");
            closeJob();
          },
          onPrepare: () => void prepareMeeting(),
        }}
        tree={{
          folders: folderList,
          counts,
          selection,
          highlight: view === "library" && openJob === null,
          onSelect: (s) => {
            setSelection(s);
            setView("library");
            closeJob();
          },
          onCreate: (name, parentId) =>
            void act(async () => (await createFolder({ name, parent_id: parentId }), afterFoldersChange(client))),
          onRename: (folderId, name) =>
            void act(async () => (await renameFolder({ folder_id: folderId, name }), afterFoldersChange(client))),
          onDelete: (folderId) => setDeletingFolder(folderId),
          creatingUnder,
          setCreatingUnder,
        }}
      />
      {importFiles !== null ? (
        <ImportDialog
          files={importFiles}
          setFiles={(f) => {
            live.current.importFiles = f;
            setImportFiles(f);
          }}
          onClose={() => {
            live.current.importFiles = null;
            setImportFiles(null);
          }}
          onAddMore={() => void pickFiles()}
          onSubmit={submitImport}
          jobs={items}
        />
      ) : null}
      <DeleteFolderDialog
        info={folderDeleteInfo(deletingFolder)}
        onClose={() => setDeletingFolder(null)}
        onDelete={async (alsoProjects) => {
          const id = deletingFolder!;
          await act(async () => {
            const r = await deleteFolderWithProjects(id, alsoProjects, items, folderList, {
              bulkDeleteJobs: async (ids) => bulkDeleteJobs({ job_ids: ids }),
              deleteFolder,
            });
            if (r.error) {
              setError(r.error);
              void afterJobsChange(client);
              return;
            }
            if (live.current.openJob && r.deletedJobIds.includes(live.current.openJob)) closeJob();
            if (selection !== null && selection !== UNFILED && descendantIds(id, folderList).has(selection)) setSelection(null);
            await afterFoldersChange(client);
            await afterJobsChange(client);
          });
          setDeletingFolder(null);
        }}
      />
      <ExportHost onError={setError} onNotice={setNotice} />
      <TransferHost
        targetFolder={(() => {
          const f = selection !== null && selection !== UNFILED ? folderList.find((x) => x.id === selection) : undefined;
          return f ? { id: f.id, name: f.name } : null;
        })()}
        onImported={() => {
          refreshJobs();
          void afterFoldersChange(client);
        }}
      />
      <Toasts
        error={errorShown}
        notice={notice}
        onDismissError={() => {
          setError(null);
          if (jobs.isError) setDismissedAt(jobs.errorUpdatedAt);
        }}
        onDismissNotice={() => setNotice(null)}
        view={view}
      />
      {dropOverlay ? (
        <div className="drop-overlay" data-testid="drop-overlay">
          <span>Drop to add</span>
        </div>
      ) : null}
    </div>
  );
  return <OpenSettingsContext.Provider value={openSettings}>{layout}</OpenSettingsContext.Provider>;
}
