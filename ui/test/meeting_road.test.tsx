// The meeting road's windows: the shared recording state and meters, the prep date labels, the
// popup's offer, the dictation pill and the meeting view's recording bar.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import {
  NO_RECORDING,
  armCountdown,
  countdownExpired,
  freeSpaceText,
  levelFraction,
  recordingReducer,
  tickCountdown,
  type RecordingAction,
  type RecordingState,
} from "../src/features/capture/recordingState";
import { elapsedClock } from "../src/features/jobs/format";
import { HIDDEN, PasteGuard, afterPhase, levelWidthPercent, pasteFailure } from "../src/features/dictation/widget";
import { MeetingView, type LastMeetingJob } from "../src/features/meeting/MeetingView";
import { matchingPrep, prepDateLabel, prepMissed, termCountText } from "../src/features/preps/prepDate";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import DictationWidget from "../src/roots/DictationWidget";
import MeetingPopup from "../src/roots/MeetingPopup";
import { fakeTransport } from "./fake_transport";

// The view's logic is under test here, not the rich-text editor: its notes field is a plain text box,
// which counts its renders (the real editor is the view's heavy part).
const notesRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("../src/features/meeting/NotesSlot", () => ({
  NotesSlot: (p: { value: string; onChange(md: string): void; readOnly: boolean }) => {
    notesRenders.count++;
    return <textarea data-testid="meeting-notes" defaultValue={p.value} readOnly={p.readOnly} onChange={(e) => p.onChange(e.target.value)} />;
  },
}));

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

const MIN = 60_000;

describe("recording state", () => {
  const running = (id: string, ms: number, lastStoppedId: string | null = null): RecordingState => ({ active: true, recordingId: id, elapsedMs: ms, lastStoppedId });
  const idleAfter = (id: string | null): RecordingState => ({ ...NO_RECORDING, lastStoppedId: id });
  const cases: [string, RecordingState, RecordingAction, RecordingState][] = [
    ["a tick starts following", NO_RECORDING, { type: "tick", recordingId: "a", elapsedMs: 1000 }, running("a", 1000)],
    ["a late tick of the stopped recording is ignored", idleAfter("a"), { type: "tick", recordingId: "a", elapsedMs: 9000 }, idleAfter("a")],
    ["a tick of a newer recording after a stop follows it", idleAfter("a"), { type: "tick", recordingId: "b", elapsedMs: 10 }, running("b", 10, "a")],
    ["stopping the current recording", running("a", 5000), { type: "stopped", recordingId: "a" }, idleAfter("a")],
    ["stopping another recording only remembers it", running("b", 5000), { type: "stopped", recordingId: "a" }, running("b", 5000, "a")],
    ["reconcile with none keeps the last stopped", running("a", 5000, "z"), { type: "reconcile", recordingId: null, elapsedMs: 0 }, idleAfter("z")],
    ["reconcile with a running one", idleAfter("z"), { type: "reconcile", recordingId: "c", elapsedMs: 42 }, running("c", 42, "z")],
  ];
  it.each(cases)("%s", (_name, before, action, after) => {
    expect(recordingReducer(before, action)).toEqual(after);
  });

  it.each([
    [1.0, 1],
    [0.001, 0],
    [0.0316, 0.5],
    [0.00001, 0],
    [0, 0],
    [-1, 0],
    [Number.NaN, 0],
    [4, 1],
  ])("level %s fills %s of the meter", (level, fraction) => {
    expect(levelFraction(level)).toBeCloseTo(fraction, 2);
  });

  it("counts the offer down only while armed and expires at 20 s", () => {
    let c = armCountdown();
    for (let i = 0; i < 199; i++) c = tickCountdown(c, 100);
    expect(countdownExpired(c)).toBe(false);
    c = tickCountdown(c, 100);
    expect(countdownExpired(c)).toBe(true);
    expect(tickCountdown({ armed: false, elapsedMs: 0 }, 100)).toEqual({ armed: false, elapsedMs: 0 });
  });

  it.each([
    [900000000, "858.3 MB"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [2 * 1024 ** 4, "2.0 TB"],
  ])("free space %s reads %s", (bytes, text) => expect(freeSpaceText(bytes)).toBe(text));
});

describe("prep date labels", () => {
  // A Wednesday morning, local time.
  const now = new Date(2026, 2, 11, 10, 0).getTime();
  it.each([
    [null, "No date"],
    [new Date(2026, 2, 11, 8, 5).getTime(), "Today 08:05"],
    [new Date(2026, 2, 12, 9, 30).getTime(), "Tomorrow 09:30"],
    [new Date(2026, 2, 10, 23, 59).getTime(), "Yesterday 23:59"],
    [new Date(2026, 2, 15, 14, 0).getTime(), "Sun 15 Mar 14:00"],
    [new Date(2027, 0, 4, 7, 0).getTime(), "Mon 4 Jan 2027 07:00"],
  ])("%s reads %s", (at, label) => expect(prepDateLabel(at, now)).toBe(label));

  it("calls a prep missed only past 30 minutes and counts terms", () => {
    expect(prepMissed(now - 31 * MIN, now)).toBe(true);
    expect(prepMissed(now - 29 * MIN, now)).toBe(false);
    expect(prepMissed(null, now)).toBe(false);
    expect([0, 1, 2].map(termCountText)).toEqual(["0 terms", "1 term", "2 terms"]);
  });

  it("matches the prep planned nearest to now within 30 minutes", () => {
    const p = (id: string, off: number | null) => ({ id, planned_at: off === null ? null : now + off * MIN });
    expect(matchingPrep([p("past", -25)], now)?.id).toBe("past");
    expect(matchingPrep([p("far", 31), p("none", null)], now)).toBeNull();
    expect(matchingPrep([p("a", 20), p("b", -5), p("c", 40)], now)?.id).toBe("b");
  });
});

describe("dictation pill rules", () => {
  it("drops the same text within 800 ms and takes it again later", () => {
    const g = new PasteGuard();
    expect(g.admit("hi", 1000)).toBe(true);
    expect(g.admit("hi", 1799)).toBe(false);
    expect(g.admit("other", 1800)).toBe(true);
    expect(g.admit("hi", 2800)).toBe(true);
  });

  it("keeps an error card through phase changes and keeps the level bar visible", () => {
    const card = pasteFailure("boom");
    expect(afterPhase(card, "idle")).toBe(card);
    expect(afterPhase(HIDDEN, "listening")).toEqual({ kind: "listening" });
    expect(afterPhase({ kind: "listening" }, "whatever")).toEqual(HIDDEN);
    expect(levelWidthPercent(0.02)).toBe(6);
    expect(levelWidthPercent(0.5)).toBe(50);
    expect(pasteFailure("App is not trusted").title).toBe("Grant Accessibility");
    expect(pasteFailure("clipboard error: busy").title).toBe("Paste failed");
  });
});

// Lets the promise chains of the fake transport settle.
const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

// The meeting view alone, as the main window shows it, with the job the window last heard of.
function lonelyView(client: ReturnType<typeof createQueryClient>, lastMeetingJob: LastMeetingJob | null, onOpenJob: (id: string) => void) {
  return (
    <QueryClientProvider client={client}>
      <MeetingView
        prepId={null}
        autoStart={0}
        autoStartHandled={0}
        markAutoStartHandled={() => {}}
        lastMeetingJob={lastMeetingJob}
        onOpenJob={onOpenJob}
        onShowPastMeetings={() => {}}
        onLeavePrep={() => {}}
      />
    </QueryClientProvider>
  );
}

describe("meeting popup", () => {
  type Answers = Record<string, unknown | ((args: Record<string, unknown>) => unknown)>;
  const popup = (answers: Answers) => {
    const fake = fakeTransport((name, args) => {
      const a = answers[name];
      if (typeof a === "function") return (a as (x: Record<string, unknown>) => unknown)(args);
      return a ?? null;
    });
    setTransport(fake.transport);
    render(<MeetingPopup />);
    return fake;
  };

  it("names neither app nor snooze for two detected apps", async () => {
    const fake = popup({ list_meeting_preps: [] });
    await settle();
    act(() => fake.emit("meeting-state-changed", { detected: true, apps: ["Zoom", "Teams"] }));
    expect(screen.getByText("Want to record a meeting?")).toBeTruthy();
    expect(screen.queryByText(/Don't ask for/)).toBeNull();
    act(() => fake.emit("meeting-state-changed", { detected: true, apps: ["Zoom"] }));
    expect(screen.getByText("Don't ask for Zoom")).toBeTruthy();
  });

  it("withdraws the offer after 20 s, but not once the prep menu is open", async () => {
    vi.useFakeTimers();
    const soon = Date.now() + 10 * MIN;
    const fake = popup({ list_meeting_preps: [{ id: "p1", title: "Standup", planned_at: soon, term_count: 0 }] });
    await settle();
    act(() => fake.emit("meeting-state-changed", { detected: true, apps: ["Zoom"] }));
    await settle();
    expect(screen.getByText("Record · Standup")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Choose the meeting prep"));
    act(() => void vi.advanceTimersByTime(25000));
    expect(fake.calls.some((c) => c.name === "dismiss_meeting_popup")).toBe(false);
    fireEvent.click(screen.getByLabelText("Choose the meeting prep"));
    // A new detection arms it again; left alone it dismisses itself.
    act(() => fake.emit("meeting-state-changed", { detected: false, apps: [] }));
    act(() => fake.emit("meeting-state-changed", { detected: true, apps: ["Zoom"] }));
    act(() => void vi.advanceTimersByTime(20100));
    expect(fake.calls.filter((c) => c.name === "dismiss_meeting_popup").map((c) => c.args)).toEqual([{ label: "Zoom" }]);
  });

  it("warns when no tick follows a start", async () => {
    vi.useFakeTimers();
    popup({ list_meeting_preps: [], get_meeting_recording_format: { format: "audio", downgraded: false }, start_recording: { recording_id: "r1" } });
    await settle();
    fireEvent.click(screen.getByText("Record"));
    await settle();
    act(() => void vi.advanceTimersByTime(4999));
    expect(screen.queryByText("Recording didn't start. Check the mic.")).toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.getByText("Recording didn't start. Check the mic.")).toBeTruthy();
  });

  it("a stop that kept the recording but made no job says where it is and tells the main window", async () => {
    vi.useFakeTimers();
    const fake = popup({
      list_meeting_preps: [],
      get_meeting_recording_format: { format: "audio", downgraded: false },
      start_recording: { recording_id: "r1" },
      stop_recording: { recording_id: "r1", output_path: "/x/r1.wav", bytes_written: 96_044, job_id: null },
    });
    await settle();
    fireEvent.click(screen.getByText("Record"));
    await settle();
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r1", elapsed_ms: 3000, mic_level: 1, system_level: 0 }));
    fireEvent.click(screen.getByText("Stop"));
    await settle();
    expect(screen.getByText("The recording wasn't added to the library; it is kept at /x/r1.wav.")).toBeTruthy();
    expect(fake.calls.filter((c) => c.name === "plugin:event|emit").map((c) => c.args)).toEqual([
      { event: "meeting-recording-ingested", payload: { path: "/x/r1.wav", recording_id: "r1", job_id: null } },
    ]);
  });

  it("after a stop that filed the recording, says so instead of offering to record the meeting again", async () => {
    vi.useFakeTimers();
    const fake = popup({
      list_meeting_preps: [],
      get_meeting_recording_format: { format: "audio", downgraded: false },
      start_recording: { recording_id: "r1" },
      stop_recording: { recording_id: "r1", output_path: "/x/r1.wav", bytes_written: 96_044, job_id: "j1" },
    });
    await settle();
    act(() => fake.emit("meeting-state-changed", { detected: true, apps: ["Zoom"] }));
    expect(screen.getByText(/Start recording\?/)).toBeTruthy();
    fireEvent.click(screen.getByText("Record"));
    await settle();
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r1", elapsed_ms: 3000, mic_level: 1, system_level: 0 }));
    fireEvent.click(screen.getByText("Stop"));
    await settle();
    act(() => fake.emit("transcription-event", { event: "recording_stopped", recording_id: "r1" }));
    expect(screen.getByText("Recording saved to your library.")).toBeTruthy();
    expect(screen.queryByText(/Start recording\?/)).toBeNull();
  });

  it("shows time, meters and disk warnings, and a stop without job says nothing was recorded", async () => {
    vi.useFakeTimers();
    const fake = popup({
      list_meeting_preps: [],
      get_meeting_recording_format: { format: "audio", downgraded: false },
      start_recording: { recording_id: "r1" },
      stop_recording: { recording_id: "r1", output_path: "/x/r1.wav", bytes_written: 10, job_id: null },
    });
    await settle();
    fireEvent.click(screen.getByText("Record"));
    await settle();
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r1", elapsed_ms: 61000, mic_level: 1, system_level: 0.001, free_bytes_remaining: 900000000 }));
    // The tick called the watchdog off.
    act(() => void vi.advanceTimersByTime(6000));
    expect(screen.queryByText("Recording didn't start. Check the mic.")).toBeNull();
    expect(screen.getByTestId("popup-elapsed").textContent).toBe("1:01");
    // The dot dims on odd seconds, following the ticks.
    const dot = () => screen.getByTestId("meeting-popup").querySelector(".rec-dot")!.classList.contains("dim");
    expect(dot()).toBe(true);
    expect(screen.getByLabelText("Mic level").getAttribute("aria-valuenow")).toBe("100");
    expect(screen.getByLabelText("System audio level").getAttribute("aria-valuenow")).toBe("0");
    expect(screen.getByText("Only 858.3 MB free — recording stops soon.")).toBeTruthy();
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r1", elapsed_ms: 62000, mic_level: 1, system_level: 0, free_bytes_remaining: 2000000000 }));
    expect(screen.queryByText(/free — recording stops soon/)).toBeNull();
    expect(dot()).toBe(false);

    fireEvent.click(screen.getByText("Stop"));
    await settle();
    act(() => fake.emit("transcription-event", { event: "recording_stopped", recording_id: "r1" }));
    // A late tick of the stopped recording does not bring the recording card back.
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r1", elapsed_ms: 63000, mic_level: 1, system_level: 1 }));
    expect(screen.getByText("Nothing recorded. Check the mic.")).toBeTruthy();
    expect(screen.queryByText("Take notes")).toBeNull();
    expect(fake.calls.some((c) => c.name === "plugin:event|emit")).toBe(false);
    expect(fake.calls.find((c) => c.name === "stop_recording")?.args).toEqual({ meetingApps: { recording_id: "r1", apps: [] } });
  });

  it("leaves its clock, dot and meters alone while hidden, and shows the latest tick when shown", async () => {
    const fake = popup({ list_meeting_preps: [] });
    await settle();
    const tick = (ms: number, mic: number) =>
      act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r7", elapsed_ms: ms, mic_level: mic, system_level: 0 }));
    const visibility = (state: "hidden" | "visible") =>
      act(() => {
        Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      });
    const shown = () => [
      screen.getByTestId("popup-elapsed").textContent,
      screen.getByLabelText("Mic level").getAttribute("aria-valuenow"),
      screen.getByTestId("meeting-popup").querySelector(".rec-dot")!.classList.contains("dim"),
    ];
    try {
      tick(60000, 0);
      expect(shown()).toEqual(["1:00", "0", false]);
      visibility("hidden");
      tick(61000, 1);
      tick(63000, 1);
      expect(shown()).toEqual(["1:00", "0", false]);
      visibility("visible");
      expect(shown()).toEqual(["1:03", "100", true]);
    } finally {
      visibility("visible");
    }
  });

  it("falls back to audio when video is refused for a browser meeting", async () => {
    const fake = popup({
      list_meeting_preps: [],
      get_meeting_recording_format: { format: "video", downgraded: false },
      get_active_meeting_pid: 77,
      start_video_recording: () => {
        throw new Error("video refused: browser meeting");
      },
      start_recording: { recording_id: "r2" },
    });
    await settle();
    act(() => fake.emit("meeting-state-changed", { detected: true, apps: ["Chrome"] }));
    fireEvent.click(screen.getByText("Record"));
    await waitFor(() => expect(fake.calls.some((c) => c.name === "start_recording")).toBe(true));
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r2", elapsed_ms: 0 }));
    expect(screen.getByText("Audio only — browser tab privacy")).toBeTruthy();
    expect(fake.calls.find((c) => c.name === "start_video_recording")?.args).toEqual({ request: { meeting_pid: 77, include_mic: true, meeting_label: "Chrome" } });
    // The audio recording carries the application from its start, for a job made from it after a crash.
    expect(fake.calls.find((c) => c.name === "start_recording")?.args).toEqual({
      request: { mic_device: null, include_system_audio: true, meeting_apps: ["Chrome"] },
    });
  });
});

describe("dictation widget", () => {
  const widget = (paste: () => unknown) => {
    const fake = fakeTransport((name) => {
      if (name === "paste_dictation_text") return paste();
      if (name === "dictation_accessibility_settings_url") return "";
      return null;
    });
    setTransport(fake.transport);
    render(<DictationWidget />);
    return fake;
  };

  it("a failed paste shows its card, closes after 4 s, and Retry within 800 ms does nothing", async () => {
    vi.useFakeTimers();
    const fake = widget(() => {
      throw new Error("clipboard error: busy");
    });
    act(() => fake.emit("dictation-event", { event: "result", text: "hello" }));
    await settle();
    expect(screen.getByText("Paste failed")).toBeTruthy();
    fireEvent.click(screen.getByText("Retry"));
    await settle();
    expect(fake.calls.filter((c) => c.name === "paste_dictation_text")).toHaveLength(1);
    act(() => fake.emit("dictation-state-changed", { phase: "idle" }));
    expect(screen.getByText("Paste failed")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(3999));
    expect(screen.getByText("Paste failed")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByText("Paste failed")).toBeNull();
    expect(fake.calls.filter((c) => c.name === "plugin:window|hide")).toHaveLength(1);
  });

  it("Retry after 800 ms hands the same text over again and a delivered retry closes the card", async () => {
    vi.useFakeTimers();
    let failing = true;
    const fake = widget(() => {
      if (failing) throw new Error("keystroke simulation failed: keycode v event failed");
      return "auto_pasted";
    });
    act(() => fake.emit("dictation-event", { event: "result", text: "hello" }));
    await settle();
    expect(screen.getByText("Paste failed")).toBeTruthy();
    failing = false;
    act(() => void vi.advanceTimersByTime(900));
    fireEvent.click(screen.getByText("Retry"));
    await settle();
    const pastes = fake.calls.filter((c) => c.name === "paste_dictation_text");
    expect(pastes.map((c) => c.args)).toEqual([{ text: "hello" }, { text: "hello" }]);
    expect(screen.queryByText("Paste failed")).toBeNull();
    expect(fake.calls.filter((c) => c.name === "plugin:window|hide")).toHaveLength(1);
  });

  it("says so when the paste could not be confirmed, the text waits on the clipboard, and Retry types it again", async () => {
    vi.useFakeTimers();
    let answer = "left_on_clipboard";
    const fake = widget(() => answer);
    act(() => fake.emit("dictation-event", { event: "result", text: "hello" }));
    await settle();
    expect(screen.getByText("Text on the clipboard")).toBeTruthy();
    answer = "auto_pasted";
    act(() => void vi.advanceTimersByTime(900));
    fireEvent.click(screen.getByText("Retry"));
    await settle();
    expect(fake.calls.filter((c) => c.name === "paste_dictation_text").map((c) => c.args)).toEqual([{ text: "hello" }, { text: "hello" }]);
    expect(screen.queryByText("Text on the clipboard")).toBeNull();

    answer = "left_on_clipboard";
    act(() => fake.emit("dictation-event", { event: "result", text: "again" }));
    await settle();
    expect(screen.getByText("Text on the clipboard")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(4000));
    expect(screen.queryByText("Text on the clipboard")).toBeNull();
  });

  it("a clipboard-only dictation says the text is on the clipboard, until it closes or the next dictation starts", async () => {
    vi.useFakeTimers();
    const fake = widget(() => "clipboard");
    act(() => fake.emit("dictation-event", { event: "result", text: "hello" }));
    await settle();
    expect(screen.getByRole("status").textContent).toContain("Copied to clipboard");
    expect(screen.getByText("Paste it with Ctrl+V")).toBeTruthy();
    expect(fake.calls.filter((c) => c.name === "plugin:window|show")).toHaveLength(1);
    // The idle phase that follows a result leaves it; it closes by itself with its window.
    act(() => fake.emit("dictation-state-changed", { phase: "idle" }));
    expect(screen.getByText("Copied to clipboard")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(2500));
    expect(screen.queryByText("Copied to clipboard")).toBeNull();
    expect(fake.calls.filter((c) => c.name === "plugin:window|hide")).toHaveLength(1);

    act(() => fake.emit("dictation-event", { event: "result", text: "again" }));
    await settle();
    expect(screen.getByText("Copied to clipboard")).toBeTruthy();
    act(() => fake.emit("dictation-state-changed", { phase: "starting" }));
    expect(screen.queryByText("Copied to clipboard")).toBeNull();
    expect(screen.getByText("Starting mic…")).toBeTruthy();
  });

  it("pastes a result that went out before the page subscribed, learnt from the snapshot", async () => {
    const fake = fakeTransport((name) => {
      if (name === "dictation_snapshot") return { phase: "idle", pending_text: "first words" };
      return name === "paste_dictation_text" ? "auto_pasted" : null;
    });
    setTransport(fake.transport);
    render(<DictationWidget />);
    await settle();
    expect(fake.calls.filter((c) => c.name === "paste_dictation_text").map((c) => c.args)).toEqual([{ text: "first words" }]);
  });

  it("an untrusted paste asks for the permission, says what is missing without a settings page, and stays", async () => {
    vi.useFakeTimers();
    const fake = widget(() => {
      throw new Error("Accessibility permission not granted");
    });
    act(() => fake.emit("dictation-event", { event: "result", text: "hello" }));
    await settle();
    expect(screen.getByText("Grant Accessibility")).toBeTruthy();
    expect(screen.getByText("Paste needs an X11 session with the XTest extension.")).toBeTruthy();
    expect(screen.queryByText("Open")).toBeNull();
    act(() => void vi.advanceTimersByTime(10000));
    expect(screen.getByText("Grant Accessibility")).toBeTruthy();
  });

  it("Escape cancels a listening dictation but only hides an error card", async () => {
    const fake = widget(() => null);
    act(() => fake.emit("dictation-state-changed", { phase: "listening" }));
    act(() => fake.emit("dictation-level", 0.02));
    expect(screen.getByText("Listening…")).toBeTruthy();
    expect(screen.getByRole("meter").getAttribute("aria-valuenow")).toBe("6");
    fireEvent.keyDown(window, { key: "Escape" });
    const names = () => fake.calls.map((c) => c.name).filter((n) => n !== "dictation_snapshot");
    expect(names()).toEqual(["cancel_dictation"]);
    act(() => fake.emit("dictation-event", { event: "error", title: "No speech", message: "Nothing heard" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(names()).toEqual(["cancel_dictation", "plugin:window|show", "plugin:window|hide"]);
    expect(screen.queryByText("No speech")).toBeNull();
  });
});

describe("meeting view", () => {
  const view = (answers: Record<string, unknown>, extra: Partial<Parameters<typeof MeetingView>[0]> = {}) => {
    const fake = fakeTransport((name) => answers[name] ?? null);
    setTransport(fake.transport);
    render(
      <QueryClientProvider client={createQueryClient()}>
        <MeetingView
          prepId={null}
          autoStart={0}
          autoStartHandled={0}
          markAutoStartHandled={() => {}}
          lastMeetingJob={null}
          onOpenJob={() => {}}
          onShowPastMeetings={() => {}}
          onLeavePrep={() => {}}
          {...extra}
        />
      </QueryClientProvider>,
    );
    return fake;
  };

  it("links a new recording to the prep due in 20 minutes, not to one 40 minutes away", async () => {
    const now = Date.now();
    for (const [offset, linked] of [
      [20, true],
      [40, false],
    ] as const) {
      const fake = view({
        list_meeting_preps: [{ id: "p", title: "Plan", planned_at: now + offset * MIN, term_count: 0 }],
        start_recording: { recording_id: "r" },
      });
      fireEvent.click(await screen.findByText("Start recording"));
      await waitFor(() => expect(screen.getByText("Recording")).toBeTruthy());
      await settle();
      const links = fake.calls.filter((c) => c.name === "link_recording_to_prep").map((c) => c.args);
      expect(links).toEqual(linked ? [{ recordingId: "r", prepId: "p" }] : []);
      cleanup();
    }
  });

  it("records in the format the recording settings give, and audio when video cannot start", async () => {
    const cases: [string, Record<string, unknown>, string[]][] = [
      ["video applies", { get_meeting_recording_format: { format: "video", downgraded: false }, start_video_recording: { recording_id: "v" } }, ["start_video_recording"]],
      ["downgraded to audio", { get_meeting_recording_format: { format: "audio", downgraded: true }, start_recording: { recording_id: "a" } }, ["start_recording"]],
      [
        "video fails to start",
        { get_meeting_recording_format: { format: "video" }, start_video_recording: { then: (_: unknown, fail: (e: Error) => void) => fail(new Error("no screen")) }, start_recording: { recording_id: "a" } },
        ["start_video_recording", "start_recording"],
      ],
    ];
    for (const [name, answers, starts] of cases) {
      const fake = view(answers);
      fireEvent.click(await screen.findByText("Start recording"));
      await waitFor(() => expect(screen.getByText("Recording")).toBeTruthy());
      expect(fake.calls.map((c) => c.name).filter((n) => n.startsWith("start_")), name).toEqual(starts);
      cleanup();
    }
  });

  it("redraws only the clock and the meters on a recording's ticks, not the notes", async () => {
    const fake = view({});
    await settle();
    const tick = (ms: number, mic: number, system: number) =>
      act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r5", elapsed_ms: ms, mic_level: mic, system_level: system }));
    tick(0, 0, 0);
    await waitFor(() => expect(screen.getByText("Recording")).toBeTruthy());
    await settle();
    const before = notesRenders.count;
    for (let i = 1; i <= 12; i++) tick(i * 333, i % 2 ? 1 : 0.0316, i / 12);
    const meter = (name: string) => screen.getByRole("meter", { name }).getAttribute("aria-valuenow");
    expect(screen.getByTestId("meeting-timer").textContent).toBe(elapsedClock(3996));
    expect([meter("Mic"), meter("System")]).toEqual(["50", "100"]);
    expect(notesRenders.count).toBe(before);
  });

  it("adopts a recording started elsewhere with its draft, and a cancelled stop returns to idle", async () => {
    const fake = view({ get_meeting_note_draft: "- agenda" });
    await settle();
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r9", elapsed_ms: 3_725_000, mic_level: 1, system_level: 0 }));
    await waitFor(() => expect((screen.getByTestId("meeting-notes") as HTMLTextAreaElement).value).toBe("- agenda"));
    expect(screen.getByTestId("meeting-timer").textContent).toBe("1:02:05");
    act(() => fake.emit("transcription-event", { event: "recording_stopped", recording_id: "r9", outcome: "cancelled" }));
    expect(screen.getByText("Ready")).toBeTruthy();
    expect(screen.queryByText("Transcribing…")).toBeNull();
  });

  it("saves typed notes as the draft, flushes before a stop, then waits for the job", async () => {
    const fake = view({ start_recording: { recording_id: "r1" }, stop_recording: { recording_id: "r1", output_path: "/m/r1.wav", job_id: "j1" } });
    fireEvent.click(await screen.findByText("Start recording"));
    await waitFor(() => expect(screen.getByText("Recording")).toBeTruthy());
    fireEvent.change(screen.getByTestId("meeting-notes"), { target: { value: "- [ ] follow up" } });
    fireEvent.click(screen.getByText("Stop"));
    await waitFor(() => expect(screen.getByText("Transcribing…")).toBeTruthy());
    const names = fake.calls.map((c) => c.name);
    expect(names.indexOf("save_meeting_note_draft")).toBeLessThan(names.indexOf("stop_recording"));
    expect(fake.calls.find((c) => c.name === "save_meeting_note_draft")?.args).toEqual({ recordingId: "r1", contentMd: "- [ ] follow up" });
    expect(fake.calls.find((c) => c.name === "plugin:event|emit")?.args).toEqual({
      event: "meeting-recording-ingested",
      payload: { path: "/m/r1.wav", recording_id: "r1", job_id: "j1" },
    });
  });

  it.each<[string, Record<string, unknown>, string, boolean]>([
    ["nothing captured", { recording_id: "r1", output_path: "/m/r1.wav", bytes_written: 44, job_id: null }, "Nothing recorded. Check the mic.", false],
    ["a video that captured nothing", { recording_id: "r1", output_path: "/m/r1.mp4", bytes_written: 900, job_id: null }, "Nothing recorded. Check Screen Recording permission.", false],
    ["an ingest that failed", { recording_id: "r1", output_path: "/m/r1.wav", bytes_written: 96_044, job_id: null }, "The recording wasn't added to the library; it is kept at /m/r1.wav.", false],
    ["a job that failed", { recording_id: "r1", output_path: "/m/r1.wav", bytes_written: 96_044, job_id: "j1" }, "Transcription failed: No speech model is installed", true],
  ])("after a stop with %s, shows why there is no transcript", async (_name, stopped, shown, withJob) => {
    const opened: string[] = [];
    const answers: Record<string, unknown> = { start_recording: { recording_id: "r1" }, stop_recording: stopped };
    const fake = fakeTransport((name) => answers[name] ?? null);
    setTransport(fake.transport);
    const client = createQueryClient();
    const ui = (lastMeetingJob: LastMeetingJob | null) => lonelyView(client, lastMeetingJob, (id) => opened.push(id));
    const { rerender } = render(ui(null));
    fireEvent.click(await screen.findByText("Start recording"));
    await waitFor(() => expect(screen.getByText("Recording")).toBeTruthy());
    fireEvent.click(screen.getByText("Stop"));
    if (withJob) {
      await waitFor(() => expect(screen.getByText("Transcribing…")).toBeTruthy());
      // The job fails before the layout has handed it back; then the layout does.
      act(() => fake.emit("transcription-event", { event: "error", job_id: "j1", code: "model", message: "No speech model is installed" }));
      rerender(ui({ recordingId: "r1", jobId: "j1" }));
    }
    expect((await screen.findByRole("alert")).textContent).toBe(shown);
    expect(screen.queryByText("Transcribing…")).toBeNull();
    // Only a stop that made a job announces it.
    const announced = fake.calls.filter((c) => c.name === "plugin:event|emit").map((c) => (c.args as { payload: { job_id: unknown } }).payload.job_id);
    expect(announced).toEqual(withJob ? ["j1"] : []);
    if (withJob) {
      fireEvent.click(screen.getByText("Open job"));
      expect(opened).toEqual(["j1"]);
    } else {
      expect(screen.queryByText("Open job")).toBeNull();
    }
  });

  // A stop made elsewhere (the meeting popup) reaches the view only as the back end's event; the
  // job, when the stop made one, as the layout hands it over.
  it.each<[string, Record<string, unknown>, Record<string, unknown> | null, string, string | null]>([
    ["captured no audio", { output_path: "/m/r1.wav", bytes_written: 44 }, null, "Nothing recorded. Check the mic.", null],
    ["captured no video", { output_path: "/m/r1.mp4", bytes_written: 900 }, null, "Nothing recorded. Check Screen Recording permission.", null],
    ["made a job that was cancelled", { output_path: "/m/r1.wav", bytes_written: 96_044 }, { event: "cancelled", job_id: "j1" }, "Transcription cancelled.", "j1"],
  ])("a stop made elsewhere that %s says so instead of transcribing", async (_name, stopped, jobEvent, shown, jobId) => {
    const opened: string[] = [];
    const fake = fakeTransport(() => null);
    setTransport(fake.transport);
    const client = createQueryClient();
    const ui = (lastMeetingJob: LastMeetingJob | null) => lonelyView(client, lastMeetingJob, (id) => opened.push(id));
    const { rerender } = render(ui(null));
    await settle();
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r1", elapsed_ms: 5000, mic_level: 0, system_level: 0 }));
    await waitFor(() => expect(screen.getByText("Recording")).toBeTruthy());
    act(() => fake.emit("transcription-event", { event: "recording_stopped", recording_id: "r1", outcome: "stopped", ...stopped }));
    if (jobEvent) {
      expect(screen.getByText("Transcribing…")).toBeTruthy();
      act(() => fake.emit("transcription-event", jobEvent));
      rerender(ui({ recordingId: "r1", jobId: "j1" }));
    }
    expect((await screen.findByText(shown)).getAttribute("role")).toBe(jobEvent ? "status" : "alert");
    expect(screen.queryByText("Transcribing…")).toBeNull();
    expect(screen.queryByText(/Transcription failed/)).toBeNull();
    if (jobId !== null) {
      fireEvent.click(screen.getByText("Open job"));
      expect(opened).toEqual([jobId]);
    } else {
      expect(screen.queryByText("Open job")).toBeNull();
    }
  });

  it("a stop made elsewhere that kept the recording but made no job says where the file is", async () => {
    const fake = fakeTransport(() => null);
    setTransport(fake.transport);
    const client = createQueryClient();
    const ui = (lastMeetingJob: LastMeetingJob | null) => lonelyView(client, lastMeetingJob, () => {});
    const { rerender } = render(ui(null));
    await settle();
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r1", elapsed_ms: 5000, mic_level: 0, system_level: 0 }));
    await waitFor(() => expect(screen.getByText("Recording")).toBeTruthy());
    act(() => fake.emit("transcription-event", { event: "recording_stopped", recording_id: "r1", outcome: "stopped", output_path: "/m/r1.wav", bytes_written: 96_044 }));
    expect(screen.getByText("Transcribing…")).toBeTruthy();
    // The popup that stopped it says no job came.
    rerender(ui({ recordingId: "r1", jobId: null, path: "/m/r1.wav" }));
    expect((await screen.findByRole("alert")).textContent).toBe("The recording wasn't added to the library; it is kept at /m/r1.wav.");
    expect(screen.queryByText("Transcribing…")).toBeNull();
    expect(screen.queryByText("Open job")).toBeNull();
  });

  it("does not follow a stopped recording again on a late tick", async () => {
    const fake = view({ start_recording: { recording_id: "r1" }, stop_recording: { recording_id: "r1", output_path: "/m/r1.wav", bytes_written: 96_044, job_id: "j1" } });
    fireEvent.click(await screen.findByText("Start recording"));
    await waitFor(() => expect(screen.getByText("Recording")).toBeTruthy());
    fireEvent.click(screen.getByText("Stop"));
    await waitFor(() => expect(screen.getByText("Transcribing…")).toBeTruthy());
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r1", elapsed_ms: 9000, mic_level: 0, system_level: 0 }));
    await settle();
    expect(screen.getByText("Transcribing…")).toBeTruthy();
    expect(fake.calls.filter((c) => c.name === "get_meeting_note_draft")).toEqual([]);
    // A newer recording is followed.
    act(() => fake.emit("transcription-event", { event: "recording_tick", recording_id: "r2", elapsed_ms: 10, mic_level: 0, system_level: 0 }));
    await waitFor(() => expect(screen.getByText("Recording")).toBeTruthy());
  });
});
