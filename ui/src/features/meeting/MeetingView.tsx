// The main window's meeting view: a notepad with a recording bar. It follows whichever recording the
// back end reports (started here, in the popup or elsewhere), keeps the notes typed meanwhile as the
// recording's draft, and after a stop waits for the transcript, or shows why there is none.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertCircle, Ban, CalendarDays, Check, Loader2, Mic, Settings2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";

import { Menu, MenuItem, MenuSeparator } from "../../components/Menu";
import { TickText } from "../../components/TickText";
import {
  cancelRecording,
  getActiveRecording,
  stopRecording,
} from "../capture/api";
import { startMeetingRecording } from "../capture/startMeeting";
import { NO_RECORDING, dotDimmed, recordingReducer, type RecordingAction, type RecordingState } from "../capture/recordingState";
import { elapsedClock } from "../jobs/format";
import {
  getMeetingNoteDraft,
  linkRecordingToPrep,
  saveMeetingNoteDraft,
} from "../preps/api";
import { matchingPrep, prepDateLabel, prepTitle, readPrepSummaries } from "../preps/prepDate";
import { meetingPrepsQuery, prepForRecordingQuery } from "../preps/queries";
import { MEETING_RECORDING_INGESTED, RECORDING_PREP_LINKED, TRANSCRIPTION_EVENT, emitEvent, onEvent } from "../../ipc/events";
import { LiveValue, useLiveSelect } from "../capture/liveValue";
import { nothingRecorded } from "../capture/recordingState";
import { LiveLevelMeter, SILENT, type Levels } from "./LevelMeter";
import { NotesSlot } from "./NotesSlot";
import { useInputDevices, type AudioChoice, type Device } from "./useInputDevices";
import "./meeting.css";
import { afterRecordingPrepChange } from "../preps/mutations";

export type MeetingPhase = "idle" | "recording" | "transcribing" | "done" | "failed" | "cancelled";

// Why a stopped recording has no transcript (its job failed or was cancelled, or there is no job):
// its message, and the job when there is one.
export interface MeetingFailure {
  message: string;
  jobId: string | null;
}


export const JOB_CANCELLED = "Transcription cancelled.";

// The failure of a stop whose result names no job.
export function stopWithoutJob(r: { output_path?: string; bytes_written?: number } | null): MeetingFailure {
  const path = String(r?.output_path ?? "");
  if (nothingRecorded(path, Number(r?.bytes_written) || 0)) {
    return { message: path.toLowerCase().endsWith(".wav") || path === "" ? "Nothing recorded. Check the mic." : "Nothing recorded. Check Screen Recording permission.", jobId: null };
  }
  return { message: `The recording wasn't added to the library; it is kept at ${path}.`, jobId: null };
}

export const DRAFT_SAVE_MS = 750;

export interface LastMeetingJob {
  recordingId: string;
  // null: the stop (made in another window) kept the recording but made no job of it.
  jobId: string | null;
  path?: string;
}

export interface MeetingViewProps {
  prepId: string | null;
  // The Record button's counter and the value this view already acted on.
  autoStart: number;
  autoStartHandled: number;
  markAutoStartHandled(value: number): void;
  lastMeetingJob: LastMeetingJob | null;
  onOpenJob(jobId: string): void;
  onShowPastMeetings(): void;
  onLeavePrep(): void;
  // The prep being edited while idle: its header and its side panels, and the notes the editor
  // starts from. Without a prep open all three are empty.
  prepSlot?: {
    header: ReactNode;
    panels: ReactNode;
    notes: string;
    // Every notes change while the prep is open and nothing records.
    onNotes(md: string): void;
    // Writes what is still pending before a recording takes the prep's notes.
    flush(): Promise<void>;
    // Advances when the prep was replaced from outside (an assistant wrote it): the notes start over.
    reload?: number;
  } | null;
}

export function MeetingView(p: MeetingViewProps) {
  const client = useQueryClient();
  const [phase, setPhase] = useState<MeetingPhase>("idle");
  // The recording followed, as the recording events and this view's own steps report it. Its clock
  // and the levels change on every tick: only the bar's clock and meters redraw then.
  const [rec] = useState(() => new LiveValue<RecordingState>(NO_RECORDING));
  const dispatchRecording = useCallback(
    (a: RecordingAction) => {
      const before = rec.get();
      rec.set(recordingReducer(before, a));
      return before;
    },
    [rec],
  );
  const recordingId = useLiveSelect(rec, (r) => r.recordingId);
  const [levels] = useState(() => new LiveValue<Levels>(SILENT));
  const setLevels = useCallback((l: Levels) => levels.set(l.mic === 0 && l.system === 0 ? SILENT : l), [levels]);
  const [linkedPrep, setLinkedPrep] = useState<string | null>(null);
  const [lastStopped, setLastStopped] = useState<string | null>(null);
  const [finished, setFinished] = useState<ReadonlySet<string>>(new Set());
  // The jobs that failed, with their messages.
  const [failedJobs, setFailedJobs] = useState<ReadonlyMap<string, string>>(new Map());
  const [cancelledJobs, setCancelledJobs] = useState<ReadonlySet<string>>(new Set());
  const [failure, setFailure] = useState<MeetingFailure | null>(null);
  const [notes, setNotes] = useState(p.prepSlot?.notes ?? "");
  const [version, setVersion] = useState(0);
  const [starting, setStarting] = useState(false);
  const [confirmDiscard, setConfirmDiscard] = useState(false);

  const preps = useQuery({ ...meetingPrepsQuery(), select: readPrepSummaries });
  // The prep of the recording followed, or of the one that just stopped here.
  const linked = useQuery({ ...prepForRecordingQuery(recordingId ?? lastStopped) });

  // What the listeners and the asynchronous steps read after it was set.
  const live = useRef({ notes, linkedPrep, prepSlot: p.prepSlot, starting: false });
  live.current.notes = notes;
  live.current.linkedPrep = linkedPrep;
  live.current.prepSlot = p.prepSlot;
  const followed = useCallback(() => rec.get().recordingId, [rec]);
  const pending = useRef<{ timer: ReturnType<typeof setTimeout>; recordingId: string; md: string } | null>(null);

  const flushDraft = useCallback(async () => {
    const job = pending.current;
    if (!job) return;
    clearTimeout(job.timer);
    pending.current = null;
    await saveMeetingNoteDraft(job.recordingId, job.md).catch(() => {});
  }, []);

  // Text from outside replaces the editor only when it differs from what it holds.
  const replaceNotes = useCallback((md: string) => {
    if (md === live.current.notes) return;
    live.current.notes = md;
    setNotes(md);
    setVersion((v) => v + 1);
  }, []);
  const resetNotes = useCallback(() => {
    const md = live.current.prepSlot?.notes ?? "";
    live.current.notes = md;
    setNotes(md);
    setVersion((v) => v + 1);
  }, []);

  // A recording that runs (started here, or reported by the back end) is followed from now on.
  const follow = useCallback(
    (id: string, elapsed: number) => {
      dispatchRecording({ type: "reconcile", recordingId: id, elapsedMs: elapsed });
      setPhase("recording");
    },
    [dispatchRecording],
  );

  // Brings the draft notes of a recording started elsewhere.
  const takeDraft = useCallback(
    async (id: string) => {
      const draft = await getMeetingNoteDraft(id).catch(() => null);
      if (followed() === id && typeof draft === "string") replaceNotes(draft);
    },
    [followed, replaceNotes],
  );

  const toIdle = useCallback(() => {
    dispatchRecording({ type: "reconcile", recordingId: null, elapsedMs: 0 });
    setLevels({ mic: 0, system: 0 });
    setLinkedPrep(null);
    setFailure(null);
    setPhase("idle");
    resetNotes();
  }, [dispatchRecording, resetNotes, setLevels]);

  // The open prep's notes arrive after the view opened: they fill the editor while nothing records.
  const prepLoaded = p.prepSlot != null;
  const prepReload = p.prepSlot?.reload ?? 0;
  useEffect(() => {
    if (prepLoaded && followed() === null) resetNotes();
  }, [followed, prepLoaded, prepReload, resetNotes]);

  // On opening: follow the recording that runs, if any.
  useEffect(() => {
    getActiveRecording().then(
      (r) => {
        if (r && typeof r.recording_id === "string" && followed() === null) {
          follow(r.recording_id, typeof r.elapsed_ms === "number" ? r.elapsed_ms : 0);
          void takeDraft(r.recording_id);
        }
      },
      (e) => console.error("[meeting] get_active_recording failed:", e),
    );
    return () => void flushDraft();
  }, [follow, followed, takeDraft, flushDraft]);
  const { chosenDevice, audio } = useInputDevices();

  useEffect(() => {
    const unlisten = [
      onEvent(TRANSCRIPTION_EVENT, (ev) => {
        if (!ev || typeof ev !== "object") return;
        if (ev.event === "recording_tick") {
          if (typeof ev.recording_id !== "string") return;
          const before = dispatchRecording({ type: "tick", recordingId: ev.recording_id, elapsedMs: typeof ev.elapsed_ms === "number" ? ev.elapsed_ms : 0 });
          // A late tick of a recording that stopped changes nothing.
          if (rec.get() === before) return;
          if (ev.recording_id !== before.recordingId) {
            setPhase("recording");
            void takeDraft(ev.recording_id);
          }
          setLevels({ mic: Number(ev.mic_level) || 0, system: Number(ev.system_level) || 0 });
        } else if (ev.event === "recording_stopped") {
          const before = dispatchRecording({ type: "stopped", recordingId: ev.recording_id });
          if (before.recordingId === null || ev.recording_id !== before.recordingId) return;
          void flushDraft();
          if (ev.outcome === "cancelled") {
            toIdle();
            return;
          }
          setLastStopped(ev.recording_id);
          setLevels({ mic: 0, system: 0 });
          // The back end makes no job of a recording that captured nothing: no transcript comes.
          if (typeof ev.bytes_written === "number" && nothingRecorded(ev.output_path ?? "", ev.bytes_written)) {
            setFailure(stopWithoutJob(ev));
            setPhase("failed");
          } else {
            setPhase("transcribing");
          }
        } else if (ev.event === "recording_auto_stopped") {
          const followedId = followed();
          if (followedId !== null && ev.recording_id === followedId) void flushDraft();
        } else if (ev.event === "done" && ev.job_id) {
          const jobId = ev.job_id;
          setFinished((s) => new Set(s).add(jobId));
        } else if (ev.event === "cancelled" && ev.job_id) {
          const jobId = ev.job_id;
          setCancelledJobs((s) => new Set(s).add(jobId));
        } else if (ev.event === "error" && ev.job_id) {
          const jobId = ev.job_id;
          const message = typeof ev.message === "string" && ev.message !== "" ? ev.message : "The transcription failed.";
          setFailedJobs((m) => new Map(m).set(jobId, message));
        }
      }),
      onEvent(RECORDING_PREP_LINKED, (ev) => {
        if (!ev || ev.recording_id !== followed()) return;
        const id = ev.recording_id;
        setLinkedPrep(ev.prep_id ?? null);
        void afterRecordingPrepChange(client, id);
        getMeetingNoteDraft(id).then(
          (d) => followed() === id && typeof d === "string" && replaceNotes(d),
          () => {},
        );
      }),
    ];
    return () => unlisten.forEach((u) => u());
  }, [client, dispatchRecording, flushDraft, followed, rec, replaceNotes, takeDraft, toIdle, setLevels]);

  // A recording adopted from elsewhere brings its prep link with it.
  useEffect(() => {
    if (linked.data === undefined || recordingId === null) return;
    setLinkedPrep(linked.data?.id ?? null);
  }, [linked.data, recordingId]);

  // Transcribing ends once the job of the recording that stopped here has finished, failed or been
  // cancelled.
  useEffect(() => {
    const job = p.lastMeetingJob;
    if (phase !== "transcribing" || !job || job.recordingId !== lastStopped) return;
    if (job.jobId === null) {
      setFailure({ message: `The recording wasn't added to the library; it is kept at ${job.path ?? ""}.`, jobId: null });
      setPhase("failed");
      return;
    }
    if (finished.has(job.jobId)) {
      setPhase("done");
      return;
    }
    const message = failedJobs.get(job.jobId);
    if (message !== undefined) {
      setFailure({ message, jobId: job.jobId });
      setPhase("failed");
    } else if (cancelledJobs.has(job.jobId)) {
      setFailure({ message: JOB_CANCELLED, jobId: job.jobId });
      setPhase("cancelled");
    }
  }, [phase, p.lastMeetingJob, lastStopped, finished, failedJobs, cancelledJobs]);

  const onNotes = (md: string) => {
    live.current.notes = md;
    setNotes(md);
    const id = followed();
    if (id !== null) {
      if (pending.current) clearTimeout(pending.current.timer);
      const timer = setTimeout(() => {
        pending.current = null;
        saveMeetingNoteDraft(id, md).catch(() => {});
      }, DRAFT_SAVE_MS);
      pending.current = { timer, recordingId: id, md };
    } else if (live.current.prepSlot) {
      live.current.prepSlot.onNotes(md);
    }
  };

  const linkTo = async (id: string, prepId: string | null) => {
    try {
      const draft = await linkRecordingToPrep(id, prepId);
      setLinkedPrep(prepId);
      if (typeof draft === "string" && followed() === id) replaceNotes(draft);
    } catch (e) {
      console.error("[meeting] link_recording_to_prep failed:", e);
    }
  };

  const start = useCallback(async () => {
    if (live.current.starting || followed() !== null) return;
    live.current.starting = true;
    setStarting(true);
    try {
      // The format the recording settings give, as the meeting popup's Record does.
      const { id } = await startMeetingRecording(chosenDevice);
      follow(id, 0);
      setLevels({ mic: 0, system: 0 });
      const text = live.current.notes;
      if (text.trim() !== "") await saveMeetingNoteDraft(id, text).catch(() => {});
      let prepId: string | null = null;
      if (p.prepId !== null) {
        await live.current.prepSlot?.flush().catch(() => {});
        prepId = p.prepId;
      } else {
        const list = readPrepSummaries(await client.fetchQuery(meetingPrepsQuery()).catch(() => []));
        prepId = matchingPrep(list)?.id ?? null;
      }
      if (prepId !== null) await linkTo(id, prepId);
    } catch (e) {
      console.error("[meeting] start_recording failed:", e);
    } finally {
      live.current.starting = false;
      setStarting(false);
    }
    // linkTo reads only refs and stable callbacks.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chosenDevice, client, follow, followed, p.prepId, setLevels]);

  // The Record button's request, once per raise.
  useEffect(() => {
    if (p.autoStart === 0 || p.autoStart === p.autoStartHandled) return;
    p.markAutoStartHandled(p.autoStart);
    void start();
    // Only a new counter value starts a recording.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.autoStart]);

  const stop = async () => {
    const id = followed();
    if (id === null) return;
    await flushDraft();
    try {
      const r = await stopRecording(null);
      const jobId = typeof r?.job_id === "string" && r.job_id !== "" ? r.job_id : null;
      if (jobId !== null) {
        await emitEvent(MEETING_RECORDING_INGESTED, {
          path: String(r?.output_path ?? ""),
          recording_id: String(r?.recording_id ?? id),
          job_id: jobId,
        }).catch((e) => console.error("[meeting] meeting-recording-ingested failed:", e));
      } else {
        console.info("[meeting] the stop made no job; bytes written:", r?.bytes_written);
      }
      setLastStopped(id);
      dispatchRecording({ type: "stopped", recordingId: id });
      setLevels({ mic: 0, system: 0 });
      if (jobId !== null) {
        setPhase("transcribing");
      } else {
        setFailure(stopWithoutJob(r));
        setPhase("failed");
      }
    } catch (e) {
      console.error("[meeting] stop_recording failed:", e);
    }
  };

  const discard = async () => {
    setConfirmDiscard(false);
    const id = followed();
    if (id !== null) dispatchRecording({ type: "stopped", recordingId: id });
    pending.current && clearTimeout(pending.current.timer);
    pending.current = null;
    toIdle();
    try {
      await cancelRecording();
      // The link goes with the recording, also one made before this view had read it.
      if (id !== null) await linkRecordingToPrep(id, null);
    } catch (e) {
      console.error("[meeting] discard failed:", e);
    }
  };

  const newMeeting = () => {
    if (p.prepId !== null && p.prepId === linkedPrep) {
      p.onLeavePrep();
      return;
    }
    setLastStopped(null);
    toIdle();
  };

  const switchPrep = async (prepId: string | null) => {
    const id = followed();
    if (id === null || prepId === linkedPrep) return;
    await flushDraft();
    await linkTo(id, prepId);
  };

  const recording = phase === "recording";
  const idle = phase === "idle";
  const prepOpenIdle = idle && p.prepId !== null && p.prepSlot;
  const linkedData = linked.data;
  const linkedTitle = linkedPrep !== null && linkedData ? prepTitle(linkedData.title) : null;
  const jobReady = phase === "done" && p.lastMeetingJob && p.lastMeetingJob.recordingId === lastStopped ? p.lastMeetingJob.jobId : null;

  return (
    <section className="meeting-view" aria-label="Meeting">
      {prepOpenIdle ? (
        p.prepSlot!.header
      ) : (
        <header className="meeting-head">
          <h1 className="view-title">{!idle && linkedTitle ? linkedTitle : "Meeting"}</h1>
          <button type="button" className="btn btn-ghost" onClick={p.onShowPastMeetings}>
            View past meetings →
          </button>
        </header>
      )}
      <div className="recording-bar" role="region" aria-label="Recording bar" data-phase={phase}>
        {idle || recording ? (
          <LiveBar
            recording={rec}
            running={recording}
            levels={levels}
            audio={audio}
            starting={starting}
            onStart={() => void start()}
            confirmDiscard={confirmDiscard}
            onConfirmDiscard={setConfirmDiscard}
            onDiscard={() => void discard()}
            preps={preps.data ?? []}
            linkedPrep={linkedPrep}
            linkedTitle={linkedTitle}
            onPickPrep={(id) => void switchPrep(id)}
            onStop={() => void stop()}
          />
        ) : (
          <AfterBar phase={phase} failure={failure} jobReady={jobReady} onOpenJob={p.onOpenJob} onNewMeeting={newMeeting} />
        )}
      </div>
      <div className={prepOpenIdle ? "meeting-body with-panels" : "meeting-body"}>
        <NotesSlot
          key={version}
          value={notes}
          onChange={onNotes}
          readOnly={phase === "transcribing" || phase === "failed" || phase === "cancelled"}
          autoFocus={recording}
          placeholder={prepOpenIdle ? "Agenda and notes…" : "Notes…"}
        />
        {prepOpenIdle ? <div className="meeting-panels">{p.prepSlot!.panels}</div> : null}
      </div>
    </section>
  );
}

// The bar's clock: redrawn when the text it shows changes, once a second while recording.
function BarClock({ recording, running }: { recording: LiveValue<RecordingState>; running: boolean }) {
  const text = useLiveSelect(recording, (r) => elapsedClock(running ? r.elapsedMs : 0));
  return <TickText text={text} className="mono bar-timer" minWidth="4em" testId="meeting-timer" />;
}

function BarDot({ recording, running }: { recording: LiveValue<RecordingState>; running: boolean }) {
  const dim = useLiveSelect(recording, (r) => running && dotDimmed(r.elapsedMs));
  return <span className={running ? (dim ? "status-dot live dim" : "status-dot live") : "status-dot"} aria-hidden="true" />;
}

function PrepPicker({
  preps,
  linked,
  linkedTitle,
  onPick,
}: {
  preps: { id: string; title: string; planned_at: number | null }[];
  linked: string | null;
  linkedTitle: string | null;
  onPick(prepId: string | null): void;
}) {
  const label = linked !== null ? (linkedTitle ?? "Untitled meeting") : "No prep";
  return (
    <Menu
      trigger={
        <button type="button" className="btn" title={linked !== null ? `Prep: ${label}` : "Link to a prep"} aria-label={linked !== null ? `Prep: ${label}` : "Link to a prep"}>
          <CalendarDays size={14} aria-hidden="true" />
          <span className="picker-label">{label}</span>
        </button>
      }
    >
      {preps.length === 0 ? <MenuItem disabled onSelect={() => {}}>No upcoming preps</MenuItem> : null}
      {preps.map((prep) => (
        <MenuItem key={prep.id} checked={prep.id === linked} onSelect={() => onPick(prep.id)}>
          <span>{prepTitle(prep.title)}</span>
          <span className="muted"> {prepDateLabel(prep.planned_at)}</span>
        </MenuItem>
      ))}
      <MenuSeparator />
      <MenuItem onSelect={() => onPick(null)}>No prep</MenuItem>
    </Menu>
  );
}

function AudioInput({
  devices,
  device,
  volume,
  locked,
  onDevice,
  onVolume,
}: {
  devices: Device[];
  device: string | null;
  volume: number | null;
  locked: boolean;
  onDevice(d: string | null): void;
  onVolume(v: number): void;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  return (
    <div
      className="audio-input"
      ref={box}
      onKeyDown={(e) => {
        if (e.key === "Escape") setOpen(false);
      }}
    >
      <button type="button" className="btn btn-ghost btn-icon" aria-label="Audio input settings" title="Audio input" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <Settings2 size={14} aria-hidden="true" />
        <Mic size={12} aria-hidden="true" className="sr-only" />
      </button>
      {open ? (
        <div className="audio-popover" role="dialog" aria-label="Audio input">
          <label className="audio-field">
            <span>Input device</span>
            <select className="input" value={device ?? ""} disabled={locked} onChange={(e) => onDevice(e.target.value === "" ? null : e.target.value)}>
              <option value="">System default</option>
              {devices.map((d) => (
                <option key={d.name} value={d.name}>
                  {d.name}
                </option>
              ))}
            </select>
          </label>
          {locked ? <p className="muted small">Locked while recording.</p> : null}
          {volume !== null ? (
            <label className="audio-field">
              <span>
                Input volume <span className="mono">{Math.round(volume * 100)} %</span>
              </span>
              <input type="range" min={0} max={100} value={Math.round(volume * 100)} onChange={(e) => onVolume(Number(e.target.value) / 100)} />
              <span className="muted small">Also changes it for other apps.</span>
            </label>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

// The bar while idle or recording: the clock, the meters, the audio input and the actions.
function LiveBar(b: {
  recording: LiveValue<RecordingState>;
  running: boolean;
  levels: LiveValue<Levels>;
  // Null when there is nothing to choose or to set.
  audio: AudioChoice | null;
  starting: boolean;
  onStart(): void;
  confirmDiscard: boolean;
  onConfirmDiscard(open: boolean): void;
  onDiscard(): void;
  preps: { id: string; title: string; planned_at: number | null }[];
  linkedPrep: string | null;
  linkedTitle: string | null;
  onPickPrep(prepId: string | null): void;
  onStop(): void;
}) {
  return (
    <>
      <BarDot recording={b.recording} running={b.running} />
      <span className="bar-status">{b.running ? "Recording" : "Ready"}</span>
      <BarClock recording={b.recording} running={b.running} />
      <span className="bar-meter">
        <span className="bar-meter-label">Mic</span>
        <LiveLevelMeter levels={b.levels} channel="mic" tone="rose" label="Mic" />
      </span>
      <span className="bar-meter">
        <span className="bar-meter-label">System</span>
        <LiveLevelMeter levels={b.levels} channel="system" tone="sky" label="System" />
      </span>
      {b.audio ? (
        <AudioInput
          devices={b.audio.devices}
          device={b.audio.device}
          volume={b.audio.volume}
          locked={b.running}
          onDevice={b.audio.onDevice}
          onVolume={b.audio.onVolume}
        />
      ) : null}
      <span className="bar-spacer" />
      {!b.running ? (
        <button type="button" className="btn btn-primary" disabled={b.starting} onClick={b.onStart}>
          {b.starting ? "Starting…" : "Start recording"}
        </button>
      ) : b.confirmDiscard ? (
        <span className="discard-confirm" role="group" aria-label="Discard recording?">
          <span>Discard recording?</span>
          <button type="button" className="btn btn-danger" onClick={b.onDiscard}>
            Discard
          </button>
          <button type="button" className="btn" autoFocus onClick={() => b.onConfirmDiscard(false)}>
            Keep
          </button>
        </span>
      ) : (
        <>
          <PrepPicker preps={b.preps} linked={b.linkedPrep} linkedTitle={b.linkedTitle} onPick={b.onPickPrep} />
          <button type="button" className="btn" onClick={() => b.onConfirmDiscard(true)}>
            Discard
          </button>
          <button type="button" className="btn btn-danger" onClick={b.onStop}>
            Stop
          </button>
        </>
      )}
    </>
  );
}

// The bar after a recording: the transcript on its way, ready, failed or cancelled, with the ways on.
function AfterBar({
  phase,
  failure,
  jobReady,
  onOpenJob,
  onNewMeeting,
}: {
  phase: MeetingPhase;
  failure: MeetingFailure | null;
  jobReady: string | null;
  onOpenJob(jobId: string): void;
  onNewMeeting(): void;
}) {
  return (
    <>
      {phase === "transcribing" ? (
        <>
          <Loader2 size={16} className="spin" aria-hidden="true" />
          <span className="bar-status" role="status">
            Transcribing…
          </span>
        </>
      ) : phase === "failed" ? (
        <>
          <AlertCircle size={16} className="bar-failed-icon" aria-hidden="true" />
          <span className="bar-status bar-failed" role="alert">
            {failure?.jobId ? "Transcription failed: " : ""}
            {failure?.message ?? ""}
          </span>
        </>
      ) : phase === "cancelled" ? (
        <>
          <Ban size={16} aria-hidden="true" />
          <span className="bar-status" role="status">
            {failure?.message ?? ""}
          </span>
        </>
      ) : (
        <>
          <Check size={16} aria-hidden="true" />
          <span className="bar-status" role="status">
            Transcript ready
          </span>
        </>
      )}
      <span className="bar-spacer" />
      {jobReady ? (
        <button type="button" className="btn btn-primary" onClick={() => onOpenJob(jobReady)}>
          Open transcript
        </button>
      ) : null}
      {(phase === "failed" || phase === "cancelled") && failure?.jobId ? (
        <button type="button" className="btn btn-primary" onClick={() => onOpenJob(failure.jobId!)}>
          Open job
        </button>
      ) : null}
      <button type="button" className="btn" onClick={onNewMeeting}>
        New meeting
      </button>
    </>
  );
}
