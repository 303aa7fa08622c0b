// The main area's content: the open job (its transcript once done, else its status), or the view
// the sidebar chose (library, meeting, vocabulary, ask anything).
import type { Dispatch, SetStateAction } from "react";

import { AskAnythingView } from "../../features/chat/AskAnythingView";
import type { JobListItem, JobStatus } from "../../features/jobs/api";
import { JobStatusView } from "../../features/jobs/JobStatusView";
import type { Folder } from "../../features/library/api";
import type { ProgressStore } from "../../features/library/liveProgress";
import { LibraryView, type LibraryHandlers } from "../../features/library/LibraryView";
import { NO_FILTERS, UNFILED, type Filters, type FolderSelection } from "../../features/library/logic";
import { MeetingView, type LastMeetingJob, type MeetingViewProps } from "../../features/meeting/MeetingView";
import type { SuggestedDate } from "../../features/preps/meetingNotesLogic";
import { PlayableTranscript } from "../../features/playback/PlayableTranscript";
import type { OpenSettings } from "../../features/settings/categories";
import { VocabularyView } from "../../features/vocabulary/VocabularyView";
import type { SeekRequest } from "../App";
import type { MainView } from "./Sidebar";

export interface MainBodyProps {
  openJob: string | null;
  openStatus: JobStatus | undefined;
  refreshKey: number;
  seek: SeekRequest | null;
  setSeek(seek: SeekRequest | null): void;
  setOpenJob(jobId: string | null): void;
  closeJob(): void;
  openPrep(prepId: string, date: SuggestedDate | null): boolean;
  view: MainView;
  setView(view: MainView): void;
  openSettings: OpenSettings;
  items: readonly JobListItem[];
  folderList: Folder[];
  selection: FolderSelection;
  selected: JobListItem[];
  shown: JobListItem[];
  filters: Filters;
  setFilters: Dispatch<SetStateAction<Filters>>;
  progress: ProgressStore;
  handlers: LibraryHandlers;
  loading: boolean;
  selectedPrep: string | null;
  prepSlot: MeetingViewProps["prepSlot"];
  autoStart: { counter: number; handled: number };
  setAutoStart: Dispatch<SetStateAction<{ counter: number; handled: number }>>;
  lastMeetingJob: LastMeetingJob | null;
  leavePrep(): void;
}

export function MainBody({
  openJob,
  openStatus,
  refreshKey,
  seek,
  setSeek,
  setOpenJob,
  closeJob,
  openPrep,
  view,
  setView,
  openSettings,
  items,
  folderList,
  selection,
  selected,
  shown,
  filters,
  setFilters,
  progress,
  handlers,
  loading,
  selectedPrep,
  prepSlot,
  autoStart,
  setAutoStart,
  lastMeetingJob,
  leavePrep,
}: MainBodyProps) {
  let body;
  if (openJob !== null && openStatus === "done") {
    body = (
      <PlayableTranscript
        jobId={openJob}
        refreshKey={refreshKey}
        seekRequest={seek}
        onBack={closeJob}
        onSeek={(seconds) => setSeek({ segmentId: -1, seconds })}
        onOpenPrep={openPrep}
      />
    );
  } else if (openJob !== null) {
    body = <JobStatusView jobId={openJob} refreshKey={refreshKey} onBack={closeJob} />;
  } else if (view === "vocabulary") {
    body = <VocabularyView folders={folderList} />;
  } else if (view === "ask-anything") {
    body = (
      <AskAnythingView
        folders={folderList}
        defaultFolder={selection === UNFILED ? null : selection}
        jobs={items.map((i) => ({ id: i.job.id, name: i.job.name, source_kind: String(i.job.source_kind ?? "audio") }))}
        onCite={(jobId, seconds) => {
          setOpenJob(jobId);
          setSeek({ segmentId: -1, seconds });
          setView("library");
        }}
        onNavigate={(target) => ("view" in target ? setView(target.view) : openSettings(target.settings))}
      />
    );
  } else if (view === "meeting") {
    body = (
      <MeetingView
        key={selectedPrep ?? ""}
        prepId={selectedPrep}
        prepSlot={prepSlot}
        autoStart={autoStart.counter}
        autoStartHandled={autoStart.handled}
        markAutoStartHandled={(handled) => setAutoStart((a) => ({ ...a, handled }))}
        lastMeetingJob={lastMeetingJob}
        onOpenJob={(jobId) => {
          setOpenJob(jobId);
          setSeek(null);
          setView("library");
        }}
        onShowPastMeetings={() => {
          setFilters({ ...NO_FILTERS, origin: "meeting" });
          setView("library");
        }}
        onLeavePrep={leavePrep}
      />
    );
  } else {
    body = (
      <LibraryView
        selection={selection}
        folders={folderList}
        inSelection={selected}
        shown={shown}
        filters={filters}
        setFilters={setFilters}
        progress={progress}
        handlers={handlers}
        loading={loading}
      />
    );
  }

  return body;
}
