// The main window's sidebar: wordmark, navigation, the folder tree, import and record, the
// activity lines and settings. Collapsed it keeps icon buttons only.
import { BookText, CalendarPlus, FileUp, MessageCircleQuestion, Mic, PanelLeftClose, Settings } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";

import { TickText } from "../../components/TickText";
import { LiveValue, useLiveSelect } from "../../features/capture/liveValue";
import { dotDimmed, type RecordingState } from "../../features/capture/recordingState";
import { elapsedClock } from "../../features/jobs/format";
import { prepDateLabel, prepMissed, prepTitle, termCountText, type PrepSummary } from "../../features/preps/prepDate";
import { ActivityPanel } from "./ActivityPanel";
import { FolderTree, type FolderTreeProps } from "./FolderTree";
import { LogoMark, Wordmark } from "./Wordmark";

export type MainView = "library" | "ask-anything" | "vocabulary" | "meeting";

export interface SidebarProps {
  collapsed: boolean;
  setCollapsed(c: boolean): void;
  view: MainView;
  // The open job hides the current view: no entry is highlighted then.
  jobOpen: boolean;
  onView(v: MainView): void;
  onImport(): void;
  onRecord(): void;
  onSettings(): void;
  // The running recording as its events report it; its clock redraws only the Record entry's clock.
  recording: LiveValue<RecordingState>;
  tree: FolderTreeProps;
  upcoming: UpcomingProps;
}

export interface UpcomingProps {
  preps: readonly PrepSummary[];
  // The prep open in the meeting view, highlighted.
  openPrep: string | null;
  onOpen(prepId: string): void;
  onPrepare(): void;
  // The clock the labels are read against.
  now: number;
}

const RECORDING_LOCK_TITLE = "Recording: choose its prep in the recording bar";

// The meeting preps not recorded yet, then "Prepare a meeting"; all locked while a recording runs.
export function UpcomingList({ preps, openPrep, onOpen, onPrepare, now, recording }: UpcomingProps & { recording: boolean }) {
  const lock = recording ? RECORDING_LOCK_TITLE : undefined;
  return (
    <div className="upcoming" data-testid="upcoming">
      {preps.length > 0 ? (
        <>
          <h2 className="sidebar-heading">Upcoming</h2>
          <ul className="upcoming-list" aria-label="Upcoming">
            {preps.map((prep) => (
              <li key={prep.id}>
                <button
                  type="button"
                  className={prep.id === openPrep ? "upcoming-entry active" : "upcoming-entry"}
                  aria-current={prep.id === openPrep ? "true" : undefined}
                  disabled={recording}
                  title={lock}
                  onClick={() => onOpen(prep.id)}
                >
                  <span className="upcoming-title">{prepTitle(prep.title)}</span>
                  <span className="upcoming-meta">
                    {prepDateLabel(prep.planned_at, now)}
                    {prepMissed(prep.planned_at, now) ? <span className="upcoming-missed"> · Not recorded</span> : null}
                    {" · "}
                    {termCountText(prep.term_count)}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      <button type="button" className="nav-entry" disabled={recording} title={lock} onClick={onPrepare}>
        <CalendarPlus size={16} aria-hidden="true" />
        <span>Prepare a meeting</span>
      </button>
    </div>
  );
}

function NavEntry({ icon, label, active, onClick, collapsed }: { icon: ReactNode; label: string; active: boolean; onClick(): void; collapsed: boolean }) {
  return (
    <button
      type="button"
      className={active ? "nav-entry active" : "nav-entry"}
      aria-current={active ? "page" : undefined}
      aria-label={collapsed ? label : undefined}
      title={collapsed ? label : undefined}
      onClick={onClick}
    >
      {icon}
      {collapsed ? null : <span>{label}</span>}
    </button>
  );
}

export function Sidebar(p: SidebarProps) {
  const c = p.collapsed;
  const current = (v: MainView) => !p.jobOpen && p.view === v;
  const recording = useLiveSelect(p.recording, (r) => r.active);
  return (
    <aside className={c ? "sidebar collapsed" : "sidebar"} aria-label="Sidebar">
      <div className="sidebar-top">
        {c ? (
          <button type="button" className="btn btn-ghost btn-icon" aria-label="Expand sidebar" title="Expand sidebar" onClick={() => p.setCollapsed(false)}>
            <LogoMark />
          </button>
        ) : (
          <>
            <Wordmark />
            <button type="button" className="btn btn-ghost btn-icon" aria-label="Collapse sidebar" title="Collapse sidebar" onClick={() => p.setCollapsed(true)}>
              <PanelLeftClose size={16} aria-hidden="true" />
            </button>
          </>
        )}
      </div>
      <div className="sidebar-nav">
        <NavEntry icon={<MessageCircleQuestion size={16} aria-hidden="true" />} label="Ask anything" active={current("ask-anything")} collapsed={c} onClick={() => p.onView("ask-anything")} />
        <NavEntry icon={<BookText size={16} aria-hidden="true" />} label="Vocabulary" active={current("vocabulary")} collapsed={c} onClick={() => p.onView("vocabulary")} />
      </div>
      {c ? <div className="sidebar-fill" /> : <FolderTree {...p.tree} />}
      <div className="sidebar-actions">
        <NavEntry icon={<FileUp size={16} aria-hidden="true" />} label="Import files" active={false} collapsed={c} onClick={p.onImport} />
        {recording ? (
          <button
            type="button"
            className="nav-entry recording"
            title={c ? "Record" : "Recording — open the Meeting tab"}
            aria-label={c ? "Record" : undefined}
            onClick={p.onRecord}
          >
            <RecordingDot recording={p.recording} />
            {c ? null : (
              <span className="recording-label">
                Recording <RecordingClock recording={p.recording} />
              </span>
            )}
          </button>
        ) : (
          <button
            type="button"
            className={current("meeting") ? "nav-entry active" : "nav-entry"}
            title={c ? "Record" : "Open the Meeting tab"}
            aria-label={c ? "Record" : undefined}
            onClick={p.onRecord}
          >
            <Mic size={16} aria-hidden="true" />
            {c ? null : <span>Record</span>}
          </button>
        )}
      </div>
      {c ? null : <UpcomingList {...p.upcoming} recording={recording} />}
      {c ? null : <ActivityPanel />}
      <div className="sidebar-bottom">
        <NavEntry icon={<Settings size={16} aria-hidden="true" />} label="Settings" active={false} collapsed={c} onClick={p.onSettings} />
      </div>
    </aside>
  );
}

// The Record entry's clock and dot change two frames after the recording bar's, which change on the
// same tick: two boxes laid out in one frame in different parts of the page make WebKit lay out the
// whole page and, painting without compositing, repaint the window's whole width from the bar down;
// two dots far apart repainted in one frame are painted as the one rectangle that holds both.
function RecordingClock({ recording }: { recording: LiveValue<RecordingState> }) {
  return <TickText text={useTwoFramesLater(useLiveSelect(recording, (r) => elapsedClock(r.elapsedMs)))} className="mono" />;
}

function useTwoFramesLater<T>(value: T): T {
  const [shown, setShown] = useState(value);
  useEffect(() => {
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setShown(value));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [value]);
  return shown;
}

function RecordingDot({ recording }: { recording: LiveValue<RecordingState> }) {
  const dim = useTwoFramesLater(useLiveSelect(recording, (r) => dotDimmed(r.elapsedMs)));
  return <span className={dim ? "recording-dot dim" : "recording-dot"} aria-hidden="true" />;
}
