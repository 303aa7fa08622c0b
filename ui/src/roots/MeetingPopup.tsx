// The meeting popup's root: offers to record a detected meeting (linked to an upcoming prep when
// one is due), then shows the running recording with its time and two level meters. Its window is
// transparent, so the card draws the only visible surface.
import { Check, ChevronDown, Mic, Square, Video, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type ReactNode, type RefObject } from "react";

import {
  getActiveRecording,
  getMeetingRecordingFormat,
  getMicDevice,
  startRecording,
  startVideoRecording,
  stopRecording,
  type RecordingStarted,
} from "../features/capture/api";
import {
  COUNTDOWN_OFF,
  COUNTDOWN_TICK_MS,
  LOW_DISK_BYTES,
  NO_RECORDING,
  armCountdown,
  countdownExpired,
  countdownRemaining,
  dotDimmed,
  freeSpaceText,
  minutesClock,
  reconcileFrom,
  nothingRecorded,
  recordingReducer,
  tickCountdown,
  type Countdown,
} from "../features/capture/recordingState";
import { LiveValue, useLiveSelect } from "../features/capture/liveValue";
import { LiveLevelMeter, SILENT, type Levels } from "../features/meeting/LevelMeter";
import { activateMainWindow, dismissMeetingPopup, getActiveMeetingPid, setMeetingSnoozedApp } from "../features/library/api";
import { linkRecordingToPrep, listMeetingPreps, setMeetingPopupHeight } from "../features/preps/api";
import { matchingPrep, prepDateLabel, prepTitle, readPrepSummaries, type PrepSummary } from "../features/preps/prepDate";
import { MEETING_RECORDING_INGESTED, MEETING_STATE_CHANGED, OPEN_MEETING_NOTES, TRANSCRIPTION_EVENT, emitEvent, onEvent } from "../ipc/events";
import { errorText } from "../ipc/invoke";
import "./popups.css";

export const START_WATCHDOG_MS = 5000;
export const COLLAPSED_HEIGHT = 80;

function formatNoticeFor(format: { downgrade_reason?: unknown; free_human?: unknown }): string {
  if (format.downgrade_reason === "unsupported_host") return "Audio only — macOS 15 needed for video";
  if (format.downgrade_reason === "low_disk") return `Low disk (${String(format.free_human ?? "")}) — recording audio`;
  return "Audio only";
}

const SAVED_TEXT = "Recording saved to your library.";

export default function MeetingPopup() {
  const [apps, setApps] = useState<string[]>([]);
  const [rec, dispatch] = useReducer(recordingReducer, NO_RECORDING);
  const [countdown, setCountdown] = useState<Countdown>(COUNTDOWN_OFF);
  const [format, setFormat] = useState<"audio" | "video">("audio");
  // The clock and the levels change on every tick: only the card's clock, dot and meters redraw then.
  const [elapsed] = useState(() => new LiveValue(0));
  const [levels] = useState(() => new LiveValue<Levels>(SILENT));
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [preps, setPreps] = useState<PrepSummary[]>([]);
  const [menuOpen, setMenuOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // After a stop that filed the recording: said in place of the offer to record, which would ask
  // again for the meeting just recorded.
  const [saved, setSaved] = useState<string | null>(null);
  const [lowDisk, setLowDisk] = useState<string | null>(null);
  const [systemWarning, setSystemWarning] = useState<string | null>(null);
  const [formatNotice, setFormatNotice] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());

  // Values the listeners and the asynchronous steps read after they were set.
  const micDevice = useRef<string | null>(null);
  const current = useRef<{ id: string; apps: string[]; format: "audio" | "video" } | null>(null);
  const watchdog = useRef<ReturnType<typeof setTimeout> | null>(null);
  const startingRef = useRef(false);
  const live = useRef({ apps, active: rec.active, recordingId: rec.recordingId });
  live.current = { apps, active: rec.active, recordingId: rec.recordingId };
  const card = useRef<HTMLDivElement>(null);

  // The latest tick's clock and levels, drawn at once while the popup shows.
  const shown = useRef({ elapsedMs: 0, levels: SILENT });
  const showTick = useCallback(() => {
    elapsed.set(shown.current.elapsedMs);
    const l = levels.get();
    const next = shown.current.levels;
    if (next.mic !== l.mic || next.system !== l.system) levels.set(next);
  }, [elapsed, levels]);
  useEffect(() => {
    const onVisible = () => document.visibilityState !== "hidden" && showTick();
    document.addEventListener("visibilitychange", onVisible);
    return () => document.removeEventListener("visibilitychange", onVisible);
  }, [showTick]);

  const clearWatchdog = () => {
    if (watchdog.current !== null) clearTimeout(watchdog.current);
    watchdog.current = null;
  };

  const reconcile = useCallback(() => {
    getActiveRecording().then(
      (a) => {
        const action = reconcileFrom(a);
        if (action.type === "reconcile") {
          shown.current.elapsedMs = action.elapsedMs;
          elapsed.set(action.elapsedMs);
        }
        dispatch(action);
      },
      (e) => console.error("[popup] get_active_recording failed:", e),
    );
  }, [elapsed]);
  const loadPreps = useCallback(() => {
    listMeetingPreps().then(
      (p) => setPreps(readPrepSummaries(p)),
      (e) => console.error("[popup] list_meeting_preps failed:", e),
    );
  }, []);

  const dismiss = useCallback(() => {
    setMenuOpen(false);
    clearWatchdog();
    startingRef.current = false;
    setStarting(false);
    dismissMeetingPopup(live.current.apps[0] ?? null).catch((e) => console.error("[popup] dismiss_meeting_popup failed:", e));
  }, []);

  useEffect(() => {
    getMicDevice().then(
      (d) => (micDevice.current = d ?? null),
      () => (micDevice.current = null),
    );
    reconcile();
    loadPreps();
    let detected = false;
    const unlisten = [
      onEvent(MEETING_STATE_CHANGED, (p) => {
        const now = !!p?.detected;
        setApps(now && Array.isArray(p.apps) ? p.apps : []);
        if (now && !detected) {
          reconcile();
          loadPreps();
          setCountdown(armCountdown());
        }
        if (!now) setCountdown(COUNTDOWN_OFF);
        detected = now;
      }),
      onEvent(TRANSCRIPTION_EVENT, (ev) => {
        if (!ev || typeof ev !== "object") return;
        if (ev.event === "recording_tick") {
          const l = shown.current.levels;
          shown.current.levels = {
            mic: typeof ev.mic_level === "number" ? ev.mic_level : l.mic,
            system: typeof ev.system_level === "number" ? ev.system_level : l.system,
          };
          if (typeof ev.recording_id === "string") {
            const ms = typeof ev.elapsed_ms === "number" ? ev.elapsed_ms : 0;
            // The card changes only when a recording starts being followed; the clock moves alone.
            if (!live.current.active || live.current.recordingId !== ev.recording_id) {
              dispatch({ type: "tick", recordingId: ev.recording_id, elapsedMs: ms });
            }
            shown.current.elapsedMs = ms;
          }
          // While the popup is hidden its clock and meters wait: they catch up when it shows.
          if (document.visibilityState !== "hidden") showTick();
          if (typeof ev.recording_id === "string") {
            startingRef.current = false;
            setStarting(false);
            clearWatchdog();
          }
          if (typeof ev.free_bytes_remaining === "number") {
            setLowDisk(
              ev.free_bytes_remaining < LOW_DISK_BYTES ? `Only ${freeSpaceText(ev.free_bytes_remaining)} free — recording stops soon.` : null,
            );
          }
          if (ev.system_audio_stalled === true) setSystemWarning("System audio lost — others may show up as you.");
          else if (ev.system_audio_stalled === false) setSystemWarning(null);
        } else if (ev.event === "recording_auto_stopped") {
          setError(String(ev.reason ?? ""));
        } else if (ev.event === "recording_stopped") {
          dispatch({ type: "stopped", recordingId: ev.recording_id });
          loadPreps();
        }
      }),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") dismiss();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      unlisten.forEach((u) => u());
      window.removeEventListener("keydown", onKey);
      clearWatchdog();
    };
  }, [reconcile, loadPreps, dismiss, showTick]);

  // Levels rest at zero whenever nothing records.
  useEffect(() => {
    if (rec.active) return;
    shown.current.levels = SILENT;
    levels.set(SILENT);
  }, [rec.active, levels]);

  // Starting, recording or the prep menu all stop the offer from withdrawing itself.
  useEffect(() => {
    if (starting || rec.active || menuOpen) setCountdown(COUNTDOWN_OFF);
  }, [starting, rec.active, menuOpen]);

  useEffect(() => {
    if (!countdown.armed) return;
    const t = setInterval(() => setCountdown((c) => tickCountdown(c, COUNTDOWN_TICK_MS)), COUNTDOWN_TICK_MS);
    return () => clearInterval(t);
  }, [countdown.armed]);

  useEffect(() => {
    if (!countdownExpired(countdown)) return;
    setCountdown(COUNTDOWN_OFF);
    if (!live.current.active && !startingRef.current) dismiss();
  }, [countdown, dismiss]);

  // The matching prep moves with the clock: look again every half minute.
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 30000);
    return () => clearInterval(t);
  }, []);

  const match = matchingPrep(preps, now);
  const idle = !rec.active;

  useLayoutEffect(() => {
    const full = idle && (menuOpen || match !== null);
    const height = full && card.current ? Math.ceil(card.current.scrollHeight) : COLLAPSED_HEIGHT;
    setMeetingPopupHeight(height).catch((e) => console.error("[popup] set_meeting_popup_height failed:", e));
    // The height follows these, not every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [menuOpen, match?.id, preps.length, error, apps.length, idle]);

  const start = async (prepId: string | null) => {
    if (startingRef.current) return;
    startingRef.current = true;
    setMenuOpen(false);
    setStarting(true);
    setError(null);
    setSaved(null);
    setLowDisk(null);
    setSystemWarning(null);
    setFormatNotice(null);
    const labels = live.current.apps;
    try {
      const fmt = await getMeetingRecordingFormat();
      if (fmt?.downgraded) setFormatNotice(formatNoticeFor(fmt));
      let used: "audio" | "video" = fmt?.format === "video" ? "video" : "audio";
      let started: RecordingStarted | null = null;
      if (used === "video") {
        const pid = await getActiveMeetingPid().catch(() => null);
        try {
          started = await startVideoRecording({ meeting_pid: pid ?? null, include_mic: true, meeting_label: labels[0] ?? null });
        } catch (e) {
          const text = errorText(e);
          console.error("[popup] start_video_recording failed:", e);
          setFormatNotice(
            text.toLowerCase().includes("browser meeting") ? "Audio only — browser tab privacy" : `Audio only — video unavailable (${text.slice(0, 40)})`,
          );
          used = "audio";
        }
      }
      if (started === null) {
        started = await startRecording({ mic_device: micDevice.current, include_system_audio: true, meeting_apps: labels });
      }
      const id = String(started?.recording_id ?? "");
      current.current = { id, apps: labels, format: used };
      setFormat(used);
      if (prepId !== null) {
        linkRecordingToPrep(id, prepId).catch((e) => console.error("[popup] link_recording_to_prep failed:", e));
      }
      clearWatchdog();
      watchdog.current = setTimeout(() => {
        watchdog.current = null;
        startingRef.current = false;
        setStarting(false);
        setError("Recording didn't start. Check the mic.");
      }, START_WATCHDOG_MS);
    } catch (e) {
      setError(`Couldn't start recording — ${errorText(e).slice(0, 120)}`);
      startingRef.current = false;
      setStarting(false);
    }
  };

  const stop = async () => {
    if (!rec.active) return;
    const remembered = current.current;
    current.current = null;
    setStopping(true);
    try {
      const r = await stopRecording(remembered ? { recording_id: remembered.id, apps: remembered.apps } : null);
      setLowDisk(null);
      const video =
        remembered !== null && r?.recording_id === remembered.id
          ? remembered.format === "video"
          : !String(r?.output_path ?? "").toLowerCase().endsWith(".wav");
      if (r?.job_id) {
        setSaved(SAVED_TEXT);
        await emitEvent(MEETING_RECORDING_INGESTED, { path: String(r.output_path ?? ""), recording_id: String(r.recording_id ?? ""), job_id: r.job_id });
      } else if (r && !nothingRecorded(String(r.output_path ?? ""), Number(r.bytes_written) || 0)) {
        // Kept on disk but no job was made of it: the main window's meeting view waits for its job,
        // so it is told that none comes.
        console.warn("[popup] the stop made no job of", r.output_path);
        setError(`The recording wasn't added to the library; it is kept at ${String(r.output_path ?? "")}.`);
        await emitEvent(MEETING_RECORDING_INGESTED, { path: String(r.output_path ?? ""), recording_id: r.recording_id, job_id: null }).catch(
          (e) => console.error("[popup] meeting-recording-ingested failed:", e),
        );
      } else {
        console.info("[popup] nothing was recorded; bytes written:", r?.bytes_written);
        setError(video ? "Nothing recorded. Check Screen Recording permission." : "Nothing recorded. Check the mic.");
      }
    } catch (e) {
      setError(`Stop failed — ${errorText(e).slice(0, 120)}`);
    } finally {
      setStopping(false);
    }
  };

  const takeNotes = async () => {
    try {
      await activateMainWindow();
    } catch (e) {
      console.error("[popup] activate_main_window failed:", e);
    }
    emitEvent(OPEN_MEETING_NOTES).catch((e) => console.error("[popup] open-meeting-notes failed:", e));
  };

  const snooze = () => {
    const label = apps[0];
    if (label) setMeetingSnoozedApp({ label, snoozed: true }).catch((e) => console.error("[popup] set_meeting_snoozed_app failed:", e));
    dismiss();
  };

  const title = apps.length === 1 ? apps[0] : "Want to record a meeting?";
  const single = apps.length === 1;
  const snoozeLink = single ? (
    <button type="button" className="popup-link" title={`Stop showing this popup for ${apps[0]}. Undo it in Settings › Recording.`} onClick={snooze}>
      Don't ask for {apps[0]}
    </button>
  ) : null;
  const busy = starting || stopping;

  const splitButton = (
    <div className="split-record">
      <button
        type="button"
        className="btn btn-primary split-main"
        disabled={busy}
        title={match ? `Record and link to “${prepTitle(match.title)}”` : undefined}
        onClick={() => void start(match?.id ?? null)}
      >
        {starting ? "Starting…" : match ? `Record · ${prepTitle(match.title)}` : "Record"}
      </button>
      <button
        type="button"
        className="btn btn-primary split-chevron"
        aria-label="Choose the meeting prep"
        title="Choose the meeting prep"
        aria-expanded={menuOpen}
        disabled={busy}
        onClick={() => setMenuOpen((o) => !o)}
      >
        <ChevronDown size={14} aria-hidden="true" />
      </button>
    </div>
  );

  const closeButton = (
    <button
      type="button"
      className="btn btn-ghost btn-icon popup-close"
      aria-label={idle ? "Dismiss" : "Hide"}
      title={idle ? "Dismiss (Esc)" : "Hide (Esc) — recording continues"}
      onClick={dismiss}
    >
      <X size={14} aria-hidden="true" />
    </button>
  );

  if (!idle) {
    return (
      <RecordingCard
        cardRef={card}
        format={format}
        elapsed={elapsed}
        levels={levels}
        error={error}
        warning={lowDisk ?? systemWarning ?? formatNotice}
        stopping={stopping}
        onTakeNotes={() => void takeNotes()}
        onStop={() => void stop()}
        closeButton={closeButton}
      />
    );
  }

  let below = null;
  if (error) below = <span className="popup-status error" role="alert">{error}</span>;
  else if (saved) below = <span className="popup-status" role="status">{saved}</span>;
  else if (single && match === null)
    below = (
      <span className="popup-status">
        Start recording? · {snoozeLink}
      </span>
    );

  return (
    <div ref={card} className="popup-card meeting-popup idle" data-testid="meeting-popup" data-talvora-drag-region="">
      {countdown.armed ? (
        <div className="popup-countdown" aria-hidden="true" style={{ width: `${countdownRemaining(countdown) * 100}%` }} />
      ) : null}
      <div className="popup-head">
        <span className="popup-badge" aria-hidden="true">
          <Mic size={16} />
        </span>
        <div className="popup-main">
          <strong className="popup-title">{title}</strong>
          {below}
          {match !== null ? (
            <>
              {splitButton}
              {single && !error ? snoozeLink : null}
            </>
          ) : null}
        </div>
        {match !== null ? null : preps.length > 0 ? (
          splitButton
        ) : (
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void start(null)}>
            {starting ? "Starting…" : "Record"}
          </button>
        )}
        {closeButton}
      </div>
      {menuOpen ? (
        <div className="popup-menu" role="menu" aria-label="Meeting preps">
          {preps.map((p) => (
            <button key={p.id} type="button" role="menuitem" className="popup-menu-row" onClick={() => void start(p.id)}>
              <span className="popup-menu-check">{match?.id === p.id ? <Check size={12} aria-label="Due now" /> : null}</span>
              <span className="popup-menu-title">{prepTitle(p.title)}</span>
              <span className="popup-menu-date">{prepDateLabel(p.planned_at, now)}</span>
            </button>
          ))}
          <div className="popup-menu-divider" role="separator" />
          <button type="button" role="menuitem" className="popup-menu-row" onClick={() => void start(null)}>
            <span className="popup-menu-check" />
            <span className="popup-menu-title">No prep, just record</span>
          </button>
        </div>
      ) : null}
    </div>
  );
}

// The card while a recording runs: its format, clock and meters, a warning or error, and the
// actions. The clock, dot and meters follow the live values on their own.
function RecordingCard(c: {
  cardRef: RefObject<HTMLDivElement | null>;
  format: "audio" | "video";
  elapsed: LiveValue<number>;
  levels: LiveValue<Levels>;
  error: string | null;
  warning: string | null;
  stopping: boolean;
  onTakeNotes(): void;
  onStop(): void;
  closeButton: ReactNode;
}) {
  const status = c.error ?? c.warning;
  return (
    <div ref={c.cardRef} className="popup-card meeting-popup recording" data-testid="meeting-popup" data-talvora-drag-region="">
      <PopupDot elapsed={c.elapsed} />
      <div className="popup-main">
        <div className="popup-row">
          {c.format === "video" ? <Video size={14} aria-label="Video" /> : <Mic size={14} aria-label="Audio" />}
          <span className="mono popup-clock" data-testid="popup-elapsed">
            <PopupClock elapsed={c.elapsed} />
          </span>
          <div className="popup-meters" title="Mic / system audio level">
            <LiveLevelMeter levels={c.levels} channel="mic" tone="rose" label="Mic level" />
            <LiveLevelMeter levels={c.levels} channel="system" tone="sky" label="System audio level" />
          </div>
        </div>
        {status ? (
          <span className={c.error ? "popup-status error" : "popup-status warn"} role={c.error ? "alert" : "status"}>
            {status}
          </span>
        ) : null}
      </div>
      <button type="button" className="btn" onClick={c.onTakeNotes}>
        Take notes
      </button>
      <button type="button" className="btn btn-danger" disabled={c.stopping} onClick={c.onStop}>
        {c.stopping ? (
          <>
            <span className="spinner" aria-hidden="true" /> Stopping…
          </>
        ) : (
          <>
            <Square size={12} aria-hidden="true" /> Stop
          </>
        )}
      </button>
      {c.closeButton}
    </div>
  );
}

function PopupClock({ elapsed }: { elapsed: LiveValue<number> }) {
  return <>{useLiveSelect(elapsed, minutesClock)}</>;
}

// The dot blinks with the clock's seconds, redrawn on a tick rather than on every frame.
function PopupDot({ elapsed }: { elapsed: LiveValue<number> }) {
  const dim = useLiveSelect(elapsed, dotDimmed);
  return <span className={dim ? "rec-dot dim" : "rec-dot"} aria-hidden="true" />;
}
