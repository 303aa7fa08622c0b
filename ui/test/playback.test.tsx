// Playback: timecode text and time labels, the playback keys, the waveform's arithmetic, the media
// element's rules, and the view with its player bar and project settings against a fake back end.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { isVideo, mediaErrorText, PlaybackProvider, unplayableText, usePlayback, type Playback } from "../src/features/playback/playback";
import { PlayableTranscript } from "../src/features/playback/PlayableTranscript";
import { speedLabel } from "../src/features/playback/PlayerBar";
import { isEditableTarget, isSpaceControl, playbackAction, playerTooltips, shortcutRows } from "../src/features/playback/shortcuts";
import {
  clockLabel,
  formatTimecode,
  frameRateChoices,
  parseTimecode,
  timeLabel,
  timecodeSettings,
} from "../src/features/playback/timecode";
import { barBoxes, peaksFromAnswer, playHeadX, seekTimeAt, visibleWindow } from "../src/features/playback/waveform";
import { clampVideoHeight, VideoPane, VIDEO_HEIGHT_KEY } from "../src/features/playback/VideoPane";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

const NTSC = 30000 / 1001;

describe("timecode", () => {
  it.each([
    [3600.5, 25, false, "01:00:00:13"],
    [60, NTSC, true, "00:00:59;28"],
    [60.06, NTSC, true, "00:01:00;02"],
    [600, NTSC, true, "00:10:00;00"],
    // Without drop-frame, NTSC timecode runs behind the clock.
    [60, NTSC, false, "00:00:59:28"],
    // Drop-frame only at the rates that round to 30 or 60.
    [1, 25, true, "00:00:01:00"],
    [-3, 25, false, "00:00:00:00"],
    [Number.NaN, 25, false, "00:00:00:00"],
    [90000, 24, false, "25:00:00:00"],
  ])("%d s at %d fps (drop %s) is %s", (t, rate, drop, text) => {
    expect(formatTimecode(t, rate, drop)).toBe(text);
  });

  it.each([
    ["00:01:00;02", NTSC, true, 60.06],
    ["1:00:00:00", 25, false, 3600],
    [" 00:00:01:12 ", 25, false, 1.48],
    ["24:00:00:00", 25, false, null],
    ["00:60:00:00", 25, false, null],
    ["00:00:00:25", 25, false, null],
    ["00:00:00", 25, false, null],
    ["001:00:00:00", 25, false, null],
  ])("%j at %d fps parses to %s", (text, rate, drop, seconds) => {
    const got = parseTimecode(text, rate, drop);
    if (seconds === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(seconds, 6);
  });

  it("reads the job's settings and labels times with them", () => {
    const off = timecodeSettings({ timecode_offset_enabled: false, timecode_offset_seconds: 3600, timecode_frame_rate: -1 });
    expect(off).toEqual({ enabled: false, offsetSeconds: 0, frameRate: 25, dropFrame: false, source: null });
    expect(timeLabel(75.9, off, 600)).toBe("1:15");
    expect(timeLabel(75.9, off, 3600)).toBe("0:01:15");
    expect(clockLabel(-2, 10)).toBe("0:00");
    const on = timecodeSettings({ timecode_offset_enabled: true, timecode_offset_seconds: 3600, timecode_frame_rate: 25, timecode_source: "bwf" });
    expect(on.source).toBe("bwf");
    expect(timeLabel(1.5, on, 10)).toBe("01:00:01:13");
    expect(frameRateChoices(25)[0].label).toBe("23.976");
    expect(frameRateChoices(12.5)[0]).toEqual({ label: "12.500 (from file)", value: 12.5 });
  });
});

describe("playback keys", () => {
  const key = (k: string, mods: Partial<{ metaKey: boolean; ctrlKey: boolean; shiftKey: boolean; altKey: boolean }> = {}) => ({
    key: k,
    metaKey: false,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });
  it.each([
    [key("k", { ctrlKey: true }), false, false, { kind: "toggle" }],
    [key("K", { ctrlKey: true }), false, true, { kind: "toggle" }],
    [key("j", { ctrlKey: true }), false, true, { kind: "skip", seconds: -5 }],
    [key("J", { ctrlKey: true, shiftKey: true }), false, false, { kind: "skip", seconds: -10 }],
    [key("l", { metaKey: true }), true, false, { kind: "skip", seconds: 5 }],
    [key("L", { metaKey: true, shiftKey: true }), true, false, { kind: "skip", seconds: 10 }],
    // Command on macOS, Control elsewhere; never with Alt.
    [key("k", { ctrlKey: true }), true, false, null],
    [key("k", { ctrlKey: true, altKey: true }), false, false, null],
    [key(" "), false, false, { kind: "toggle" }],
    [key("ArrowLeft"), false, false, { kind: "skip", seconds: -3 }],
    [key("ArrowRight", { shiftKey: true }), false, false, { kind: "skip", seconds: 10 }],
    // Plain keys are the field's own inside editable content.
    [key(" "), false, true, null],
    [key("ArrowLeft"), false, true, null],
    [key("s", { ctrlKey: true }), false, false, null],
  ])("%j (mac %s, editable %s)", (e, mac, editable, action) => {
    expect(playbackAction(e, mac, editable)).toEqual(action);
  });

  it("tells editable content from read-only content", () => {
    document.body.innerHTML = `<input id="t"><input id="c" type="checkbox"><div contenteditable="true" id="e"><b id="in">x</b></div>
      <div contenteditable="true" aria-readonly="true" id="ro">y</div><select id="s"></select><button id="b">b</button>`;
    const is = (id: string) => isEditableTarget(document.getElementById(id));
    expect([is("t"), is("c"), is("in"), is("ro"), is("s"), is("b")]).toEqual([true, false, true, false, true, false]);
    // Space on a focused button or box presses it; playback leaves it alone there.
    const presses = (id: string) => isSpaceControl(document.getElementById(id));
    expect([presses("b"), presses("c"), presses("ro")]).toEqual([true, true, false]);
    document.body.innerHTML = "";
  });

  it("writes the tooltips the platform's way", () => {
    expect(playerTooltips(false).back).toBe("Back 15s  ·  Ctrl+J −5s  ·  Ctrl+Shift+J −10s");
    expect(playerTooltips(true).pause).toBe("Pause  ·  ⌘K  ·  Space");
    expect(playerTooltips(true).forward).toBe("Forward 15s  ·  ⌘L +5s  ·  ⌘⇧L +10s");
    expect(shortcutRows(false)[5]).toEqual(["Skip 3s / 10s", "← / → or Shift ← / →"]);
    expect(shortcutRows(true)[0]).toEqual(["Play / pause", "⌘K or Space"]);
    expect([0.5, 1, 1.25, 2].map(speedLabel)).toEqual(["0.5×", "1×", "1.25×", "2×"]);
  });
});

describe("waveform arithmetic", () => {
  it("keeps the window inside the bars, the play position 40 % in", () => {
    expect(visibleWindow(0, 100, 1)).toEqual({ first: 0, size: 400 });
    expect(visibleWindow(50, 100, 4)).toEqual({ first: 160, size: 100 });
    // 8× near the end: the window stops at the last bar.
    expect(visibleWindow(99.9, 100, 8)).toEqual({ first: 350, size: 50 });
    expect(visibleWindow(1, 100, 8)).toEqual({ first: 0, size: 50 });
  });

  it("places bars, the play head and clicks within the window", () => {
    const peaks = Array.from({ length: 400 }, (_, i) => (i === 200 ? 1 : 0));
    const boxes = barBoxes(peaks, 50, 100, 4, 200, 50);
    expect(boxes).toHaveLength(100);
    // Bar 200 is the 41st of the window [160, 260); 2 px wide with a 0.5 px gap (max of 0.5, 0.36).
    expect(boxes[40]).toMatchObject({ x: 80.25, width: 1.5, height: 41, y: 4.5, played: false });
    expect(boxes[0]).toMatchObject({ height: 2, played: true });
    expect(playHeadX(50, 100, 4, 200)).toBeCloseTo(80);
    expect(playHeadX(50, 0, 4, 200)).toBeNull();
    expect(seekTimeAt(100, 200, 50, 100, 4)).toBeCloseTo(52.5);
    expect(seekTimeAt(-10, 200, 0, 100, 1)).toBe(0);
    expect(seekTimeAt(500, 200, 0, 100, 1)).toBe(100);
  });

  it("takes one magnitude per bar from the back end's pairs", () => {
    const pairs = Array.from({ length: 400 }, (_, i) => [-i / 400, i / 800]);
    const peaks = peaksFromAnswer({ count: 400, peaks: pairs })!;
    expect(peaks[200]).toBe(0.5);
    expect(peaksFromAnswer({ peaks: pairs.slice(1) })).toBeNull();
    expect(peaksFromAnswer({ peaks: [...pairs.slice(1), ["x", 1]] })).toBeNull();
    expect(peaksFromAnswer(null)).toBeNull();
  });

  it("keeps the video pane between 160 px and 70 % of the window", () => {
    expect(clampVideoHeight(100, 1000)).toBe(160);
    expect(clampVideoHeight(900, 1000)).toBe(700);
    expect(clampVideoHeight(400, 1000)).toBe(400);
    expect(clampVideoHeight(400, 200)).toBe(160);
  });
});

describe("video pane", () => {
  it("attaches the one video element, resets on double click and stores the height once it rests", () => {
    vi.useFakeTimers();
    try {
      window.localStorage.setItem(VIDEO_HEIGHT_KEY, "200");
      let playback: Playback | null = null;
      const Pane = () => {
        playback = usePlayback();
        return <VideoPane playback={playback!} />;
      };
      const { unmount } = render(
        <PlaybackProvider url="media:/clip.mov">
          <Pane />
        </PlaybackProvider>,
      );
      const holder = screen.getByTestId("video-pane");
      expect(holder.querySelector("video")).toBe(playback!.element);
      expect(holder.style.height).toBe("200px");
      const separator = screen.getByRole("separator", { name: "Resize video pane" });
      fireEvent.doubleClick(separator);
      expect(holder.style.height).toBe("360px");
      act(() => void vi.advanceTimersByTime(200));
      expect(window.localStorage.getItem(VIDEO_HEIGHT_KEY)).toBe("200");
      act(() => void vi.advanceTimersByTime(100));
      expect(window.localStorage.getItem(VIDEO_HEIGHT_KEY)).toBe("360");
      // Leaving the view detaches the element without discarding it.
      const element = playback!.element;
      unmount();
      expect(element.isConnected).toBe(false);
    } finally {
      vi.useRealTimers();
      window.localStorage.clear();
    }
  });
});

describe("media element", () => {
  it.each([
    ["media:/a/clip.MOV", null, true],
    ["http://h/media/a/b.mp4?token=x", null, true],
    ["http://h/media/a/b.wav?x=.mp4", null, false],
    ["media:/a/b.m4a#t=.webm", null, false],
    ["media:/a/b.wav", "video", true],
    [null, null, false],
  ])("%s (kind %s) is video: %s", (url, kind, video) => {
    expect(isVideo(url, kind)).toBe(video);
  });

  it("names the element's errors", () => {
    expect([1, 2, 3, 4, 9, undefined].map(mediaErrorText)).toEqual([
      "playback aborted",
      "network error",
      "decode error",
      "source not supported",
      "unknown audio error",
      "unknown audio error",
    ]);
  });

  it("applies a seek request once the metadata is there, and tells subscribers of seeks at once", () => {
    let playback: Playback | null = null;
    const Grab = () => {
      playback = usePlayback();
      return null;
    };
    const { rerender } = render(
      <PlaybackProvider url="media:/a.wav" seekRequest={{ seconds: 42 }}>
        <Grab />
      </PlaybackProvider>,
    );
    const el = playback!.element;
    expect(el.tagName).toBe("AUDIO");
    expect(el.currentTime).toBe(0);
    Object.defineProperty(el, "readyState", { value: 1, configurable: true });
    act(() => void el.dispatchEvent(new Event("loadedmetadata")));
    expect(el.currentTime).toBe(42);

    const seen: number[] = [];
    const stop = playback!.subscribe((t) => seen.push(t));
    act(() => playback!.seek(-5));
    act(() => playback!.seek(Number.POSITIVE_INFINITY));
    stop();
    act(() => playback!.seek(7));
    expect(seen).toEqual([42, 0, 0]);
    // Already loaded: a new request applies at once.
    rerender(
      <PlaybackProvider url="media:/a.wav" seekRequest={{ seconds: 3 }}>
        <Grab />
      </PlaybackProvider>,
    );
    expect(el.currentTime).toBe(3);
    playback!.setRate(9);
    expect(el.playbackRate).toBe(4);
  });
});

const job = {
  id: "j1",
  name: "Talk",
  status: "done",
  source_kind: "audio",
  original_path: "/rec/talk.wav",
  duration_seconds: 75,
  timecode_offset_enabled: false,
  timecode_frame_rate: 25,
  paragraph_style: "balanced",
};
const segments = [
  { id: 1, speaker_key: "S", start_seconds: 0, end_seconds: 2, text: "ask not", words_json: JSON.stringify([{ word: "ask", start: 0.2, end: 0.5 }, { word: " not", start: 0.6, end: 1 }]) },
  { id: 2, speaker_key: "S", start_seconds: 65, end_seconds: 70, text: "later", words_json: "[]" },
];

function renderJob(answer: (name: string, args: Record<string, unknown>) => unknown, seek: { segmentId: number; seconds: number } | null = null) {
  const fake = fakeTransport(answer);
  setTransport(fake.transport);
  const client = createQueryClient();
  const view = (request: typeof seek, refreshKey = 0) => (
    <QueryClientProvider client={client}>
      <PlayableTranscript jobId="j1" refreshKey={refreshKey} seekRequest={request} onBack={() => {}} onSeek={() => {}} />
    </QueryClientProvider>
  );
  const r = render(view(seek));
  return { fake, rerender: (s: typeof seek, refreshKey = 0) => r.rerender(view(s, refreshKey)) };
}

describe("local media in the desktop window", () => {
  const grab = () => {
    const got: { playback: Playback | null } = { playback: null };
    const Grab = () => {
      got.playback = usePlayback();
      return null;
    };
    return { got, Grab };
  };

  it("hands the address to the element to stream, never reading the file in the page", () => {
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    const { got, Grab } = grab();
    const at = (url: string | null) => (
      <PlaybackProvider url={url}>
        <Grab />
      </PlaybackProvider>
    );
    const { rerender } = render(at("http://127.0.0.1:4000/t0k3n/rec/talk.wav"));
    const el = got.playback!.element;
    expect(el.getAttribute("src")).toBe("http://127.0.0.1:4000/t0k3n/rec/talk.wav");
    rerender(at("talvora-media://localhost/rec/b.wav"));
    expect(el.getAttribute("src")).toBe("talvora-media://localhost/rec/b.wav");
    rerender(at(null));
    expect(el.hasAttribute("src")).toBe(false);
    expect(fetchSpy).not.toHaveBeenCalled();
    fetchSpy.mockRestore();
  });

  it("starts a play asked for before the source or its metadata is there once the metadata is, unless paused meanwhile", () => {
    const { got, Grab } = grab();
    const at = (url: string | null) => (
      <PlaybackProvider url={url}>
        <Grab />
      </PlaybackProvider>
    );
    const { rerender } = render(at(null));
    const el = got.playback!.element;
    // The source each start was made with.
    const starts: (string | null)[] = [];
    vi.spyOn(el, "play").mockImplementation(() => {
      starts.push(el.getAttribute("src"));
      return Promise.resolve();
    });
    vi.spyOn(el, "pause").mockImplementation(() => {});
    let ready = 0;
    Object.defineProperty(el, "readyState", { get: () => ready, configurable: true });
    const metadata = () => {
      ready = 1;
      act(() => void el.dispatchEvent(new Event("loadedmetadata")));
    };
    // Asked for before the source, then before its metadata: the element is told to play only
    // once it knows what it plays.
    act(() => got.playback!.toggle());
    expect(starts).toEqual([]);
    rerender(at("media:/rec/talk.wav"));
    expect(starts).toEqual([]);
    metadata();
    expect(starts).toEqual(["media:/rec/talk.wav"]);
    // With the metadata there, at once.
    act(() => got.playback!.play());
    expect(starts).toEqual(["media:/rec/talk.wav", "media:/rec/talk.wav"]);

    // A new source: asked for while it opens, then paused before its metadata came.
    ready = 0;
    rerender(at("media:/rec/c.wav"));
    act(() => got.playback!.play());
    expect(starts).toHaveLength(2);
    act(() => got.playback!.toggle());
    metadata();
    expect(starts).toHaveLength(2);

    rerender(at(null));
    ready = 0;
    act(() => got.playback!.play());
    act(() => got.playback!.toggle());
    rerender(at("media:/rec/b.wav"));
    metadata();
    expect(starts).toHaveLength(2);
  });

  it("reports the errors of the source it plays, not those of one taken away while it loaded", () => {
    const onError = vi.fn();
    const { got, Grab } = grab();
    const at = (url: string | null) => (
      <PlaybackProvider url={url} onError={onError}>
        <Grab />
      </PlaybackProvider>
    );
    const { rerender } = render(at("media:/rec/talk.wav"));
    const el = got.playback!.element;
    Object.defineProperty(el, "error", { value: { code: 4 }, configurable: true });
    rerender(at(null));
    act(() => void el.dispatchEvent(new Event("error")));
    expect(onError).not.toHaveBeenCalled();
    rerender(at("media:/rec/talk.wav"));
    act(() => void el.dispatchEvent(new Event("error")));
    expect(onError).toHaveBeenCalledWith("source not supported");
  });
});

describe("the job's view with its player", () => {
  it("draws the back end's peaks without ever fetching the media, and labels times", async () => {
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    const { fake } = renderJob((name, args) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "playback_source") return "/rec/talk.wav";
      if (name === "waveform_peaks") return { count: 400, peaks: Array.from({ length: 400 }, () => [-0.5, 0.5]) };
      throw `unexpected ${name} ${JSON.stringify(args)}`;
    });
    const bar = await screen.findByRole("group", { name: "Player" });
    expect(within(bar).getByTestId("player-time").textContent).toBe("0:00 / 1:15");
    expect((await screen.findByRole("button", { name: "Play from 1:05" })).title).toBe("Jump to this point in the audio");
    expect(fake.calls.find((c) => c.name === "waveform_peaks")?.args).toEqual({ jobId: "j1", count: null });
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(document.querySelector("audio")).toBeNull(); // the element plays without being in the page
  });

  it("keeps its source through a refresh, and a media error goes once the source plays", async () => {
    // The element plays without being in the page: catch it as it is made.
    const made: HTMLElement[] = [];
    const create = document.createElement.bind(document);
    const spy = vi.spyOn(document, "createElement").mockImplementation((tag: string, options?: ElementCreationOptions) => {
      const el = create(tag, options);
      if (tag === "audio") made.push(el);
      return el;
    });
    const answer = (name: string) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "playback_source") return "/rec/talk.wav";
      if (name === "waveform_peaks") return { count: 400, peaks: [] };
      throw `unexpected ${name}`;
    };
    const { fake, rerender } = renderJob(answer);
    await screen.findByRole("group", { name: "Player" });
    const element = await vi.waitFor(() => {
      const el = made.find((e) => e.getAttribute("src") === "media:/rec/talk.wav");
      expect(el).toBeTruthy();
      return el!;
    });
    spy.mockRestore();
    const sources: (string | null)[] = [];
    new MutationObserver(() => sources.push(element.getAttribute("src"))).observe(element, { attributes: true });

    Object.defineProperty(element, "error", { value: { code: 4 }, configurable: true });
    act(() => void element.dispatchEvent(new Event("error")));
    expect((await screen.findByRole("alert")).textContent).toBe("Audio playback unavailable: source not supported");
    act(() => void element.dispatchEvent(new Event("loadedmetadata")));
    await vi.waitFor(() => expect(screen.queryByRole("alert")).toBeNull());

    // A refresh asks again and keeps the element's source meanwhile.
    rerender(null, 1);
    await vi.waitFor(() => expect(fake.calls.filter((c) => c.name === "playback_source").length).toBe(2));
    await act(async () => {});
    expect(sources.filter((s) => s !== "media:/rec/talk.wav")).toEqual([]);
  });

  it("saves the timecode from the project settings, and the labels follow", async () => {
    let stored = { ...job };
    const { fake } = renderJob((name, args) => {
      if (name === "get_job") return { job: stored, segments, speakers: [], highlights: [] };
      if (name === "playback_source") return "/rec/talk.wav";
      if (name === "waveform_peaks") throw "decode waveform: ffmpeg exit code 1: broken";
      if (name === "update_project_timecode") {
        const r = args.request as { enabled: boolean; offsetSeconds: number; frameRate: number; dropFrame: boolean };
        stored = { ...stored, timecode_offset_enabled: r.enabled, timecode_offset_seconds: r.offsetSeconds, timecode_frame_rate: r.frameRate } as typeof job;
        return null;
      }
      if (name === "update_paragraph_style") return { segmentsBefore: 2, segmentsAfter: 2, appliedToExisting: false };
      throw `unexpected ${name}`;
    });
    fireEvent.click(await screen.findByRole("button", { name: "Project settings" }));
    const dialog = await screen.findByRole("dialog", { name: "Project settings" });
    expect(within(dialog).getByText("No timecode in this file.")).toBeTruthy();
    await act(async () => fireEvent.click(within(dialog).getByRole("switch", { name: "Apply timecode offset" })));
    const start = within(dialog).getByLabelText("Start timecode (HH:MM:SS:FF)");
    fireEvent.change(start, { target: { value: "1:00:00" } });
    expect(within(dialog).getByText("Enter a full timecode like 01:00:00:00.")).toBeTruthy();
    // A new rate with an invalid start saves an offset of 0.
    await act(async () => fireEvent.change(within(dialog).getByLabelText("Frame rate"), { target: { value: String(25) } }));
    expect((start as HTMLInputElement).value).toBe("00:00:00:00");
    fireEvent.change(start, { target: { value: "01:00:00:00" } });
    await act(async () => fireEvent.blur(start));
    const saves = fake.calls.filter((c) => c.name === "update_project_timecode").map((c) => c.args);
    expect(saves).toEqual([
      // Switching on with a valid start saves; so does each rate choice and each valid start left.
      { request: { jobId: "j1", enabled: true, offsetSeconds: 0, frameRate: 25, dropFrame: false } },
      { request: { jobId: "j1", enabled: true, offsetSeconds: 0, frameRate: 25, dropFrame: false } },
      { request: { jobId: "j1", enabled: true, offsetSeconds: 3600, frameRate: 25, dropFrame: false } },
    ]);
    await act(async () => fireEvent.click(within(dialog).getByLabelText("One paragraph per sentence")));
    expect(await within(dialog).findByText("Saved. Applies when you re-transcribe.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Done" }));
    // The reloaded job labels its paragraphs with the timecode.
    expect((await screen.findByRole("button", { name: "Play from 01:01:05:00" })).title).toBe("Source timecode — jump to this point in the audio");
  });
});

describe("a source the window cannot play", () => {
  // The engine of a Debian machine without gstreamer1.0-libav: no H.264 or AAC, everything else.
  const withoutLibav = (type: string) => (type.startsWith("video/mp4") ? "" : "maybe");
  it.each<[string, number, string | null, boolean, string]>([
    [
      "a screen recording",
      4,
      "http://127.0.0.1:5/ab/recording.MOV",
      true,
      "source not supported: this system has no decoder for H.264 and AAC. Install Debian's gstreamer1.0-libav package, then restart Talvora.",
    ],
    ["an MP4 with a query", 3, "http://127.0.0.1:5/ab/talk.mp4?t=1", true, "decode error: this system has no decoder for H.264 and AAC. Install Debian's gstreamer1.0-libav package, then restart Talvora."],
    ["an MP3 the engine can play", 4, "http://127.0.0.1:5/ab/talk.mp3", true, "source not supported"],
    ["a network failure", 2, "http://127.0.0.1:5/ab/talk.mp4", true, "network error"],
    ["another system", 4, "http://127.0.0.1:5/ab/talk.mp4", false, "source not supported"],
    ["no source", 4, null, true, "source not supported"],
  ])("%s", (_, code, url, linux, text) => {
    expect(unplayableText(code, url, withoutLibav, linux)).toBe(text);
  });
});
