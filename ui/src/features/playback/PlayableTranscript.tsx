// The transcript view of a finished job with its media: the playback provider around it, the video
// pane above the text for video, the player bar below it, the playback keys, the current word
// following the play position, and the project settings whose timecode labels every time.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Settings } from "lucide-react";
import { useEffect, useMemo, useState, type ComponentProps } from "react";

import { mediaUrl } from "../../ipc/framework";
import { INF } from "../../query/client";
import { isMacPlatform } from "../../prefs";
import { playbackSource } from "../editing/api";
import { editorQuery } from "../editing/queries";
import { TranscriptView } from "../editing/TranscriptView";
import { waveformPeaks } from "./api";
import { PlaybackProvider, usePlayback, usePlaybackTime, type Playback } from "./playback";
import { PlayerBar } from "./PlayerBar";
import { LocateMediaDialog, ProjectSettingsDialog } from "./ProjectSettingsDialog";
import { isEditableTarget, isSpaceControl, playbackAction } from "./shortcuts";
import { timeLabeler, timecodeSettings } from "./timecode";
import { VideoPane } from "./VideoPane";
import { peaksFromAnswer } from "./waveform";
import "./playback.css";
import { afterTranscriptChange } from "../editing/mutations";
import { afterJobsChange } from "../jobs/mutations";

type ViewProps = ComponentProps<typeof TranscriptView>;

export const NO_MEDIA_ADDRESS = "the window's media server did not start. Restart Talvora Morvane to play recordings.";

export const playbackKeys = {
  source: (jobId: string, refreshKey: number) => ["playback-source", jobId, refreshKey] as const,
  peaks: (jobId: string) => ["waveform-peaks", jobId] as const,
};

// Window-level playback keys while the job's view is shown.
function usePlaybackKeys(playback: Playback, duration: number, enabled: boolean) {
  useEffect(() => {
    if (!enabled) return;
    const isMac = isMacPlatform();
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing) return;
      const action = playbackAction(e, isMac, isEditableTarget(e.target));
      if (!action) return;
      if (e.key === " " && isSpaceControl(e.target)) return;
      e.preventDefault();
      if (action.kind === "toggle") playback.toggle();
      else playback.seek(Math.min(duration > 0 ? duration : Infinity, playback.currentTime() + action.seconds));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [playback, duration, enabled]);
}

function PlayingTranscript({
  playable,
  view,
  formatTime,
  duration,
  peaks,
  mediaError,
  headerExtra,
  onLocate,
}: {
  // Opens the dialog that links the job to its recording again.
  onLocate(): void;
  playable: boolean;
  view: ViewProps;
  formatTime(seconds: number): string;
  duration: number;
  peaks: number[] | null;
  mediaError: string | null;
  headerExtra: React.ReactNode;
}) {
  const playback = usePlayback()!;
  const time = usePlaybackTime();
  usePlaybackKeys(playback, duration, playable);
  const top = (
    <>
      {mediaError ? (
        <div className="banner banner-error" role="alert">
          Audio playback unavailable: {mediaError}
        </div>
      ) : null}
      {playback.kind === "video" ? <VideoPane playback={playback} /> : null}
    </>
  );
  return (
    <TranscriptView
      {...view}
      currentTime={playable ? time : undefined}
      playing={playable && playback.playing}
      formatTime={formatTime}
      headerExtra={headerExtra}
      top={playable ? top : null}
      onLocateMedia={onLocate}
      bottom={playable ? <PlayerBar playback={playback} durationHint={duration} peaks={peaks} formatTime={formatTime} /> : null}
    />
  );
}

export function PlayableTranscript(view: ViewProps) {
  const { jobId, refreshKey, seekRequest } = view;
  const client = useQueryClient();
  // A refresh keeps the last answers until the new ones come, so the player keeps its source (and
  // its place) instead of dropping it and loading it again.
  const detail = useQuery({ ...editorQuery(jobId, refreshKey), placeholderData: (previous) => previous });
  const data = detail.data ?? null;
  const job = data?.job ?? null;
  const sourceKind = typeof job?.source_kind === "string" ? job.source_kind : null;
  const playable = sourceKind === "audio" && data?.media_available !== false;
  const duration = typeof job?.duration_seconds === "number" ? job.duration_seconds : 0;
  const settings = useMemo(() => timecodeSettings(job), [job]);
  const formatTime = useMemo(() => timeLabeler(settings, duration), [settings, duration]);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [locating, setLocating] = useState(false);
  const [mediaError, setMediaError] = useState<string | null>(null);

  const source = useQuery({
    queryKey: playbackKeys.source(jobId, refreshKey),
    queryFn: () => playbackSource(jobId),
    enabled: playable,
    retry: false,
    placeholderData: (previous) => previous,
  });
  // Failures keep the placeholder.
  const peaks = useQuery({
    queryKey: playbackKeys.peaks(jobId),
    queryFn: async () => peaksFromAnswer(await waveformPeaks(jobId)),
    enabled: playable,
    retry: false,
    staleTime: INF,
  });
  useEffect(() => {
    if (source.isError) setMediaError(String(source.error));
  }, [source.isError, source.error]);

  const gear = (
    <button type="button" className="btn btn-ghost btn-icon" aria-label="Project settings" title="Project settings" onClick={() => setSettingsOpen(true)}>
      <Settings size={15} aria-hidden="true" />
    </button>
  );
  const afterChange = () => {
    void afterTranscriptChange(client, jobId);
    void afterJobsChange(client);
  };
  const dialog = (
    <>
    <LocateMediaDialog
      open={locating}
      onOpenChange={setLocating}
      jobId={jobId}
      jobName={typeof job?.name === "string" ? job.name : ""}
      originalPath={typeof job?.original_path === "string" && job.original_path !== "" ? job.original_path : null}
      onLinked={afterChange}
    />
    <ProjectSettingsDialog
      open={settingsOpen}
      onOpenChange={setSettingsOpen}
      jobId={jobId}
      job={job}
      onSaved={afterChange}
    />
    </>
  );

  // One tree whether or not the job plays, so the view is not mounted afresh once the job is known.
  const path = playable && typeof source.data === "string" && source.data !== "" ? source.data : null;
  const url = path ? mediaUrl(path) : null;
  // A playable file with no address: the window could not start its media server.
  const noAddress = path !== null && url === null;
  // An error belongs to the source it came from: a new source, or the current one loading, clears it.
  useEffect(() => {
    if (url) setMediaError(null);
  }, [url]);
  return (
    <PlaybackProvider
      url={url}
      onLoaded={() => setMediaError(null)}
      durationHint={duration}
      mediaKind={typeof job?.media_kind === "string" ? job.media_kind : null}
      seekRequest={seekRequest}
      onError={setMediaError}
    >
      <PlayingTranscript playable={playable} view={view} formatTime={formatTime} duration={duration} peaks={peaks.data ?? null} mediaError={noAddress ? NO_MEDIA_ADDRESS : mediaError} headerExtra={gear} onLocate={() => setLocating(true)} />
      {dialog}
    </PlaybackProvider>
  );
}
