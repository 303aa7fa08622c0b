// The job status view, the import dialog and the transcript view against a fake back end.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { editorKeys } from "../src/features/editing/keys";
import { TranscriptView } from "../src/features/editing/TranscriptView";
import { nextSpeakerKey, summaryAge, textRuns } from "../src/features/editing/transcript";
import { ImportDialog } from "../src/features/jobs/ImportDialog";
import { estimateLine, enqueueRequests, hardwareTier, parseSpeakerCount, renamedFiles, type Hardware, type ImportOptions } from "../src/features/jobs/importLogic";
import { JobStatusView, detailLines } from "../src/features/jobs/JobStatusView";
import { elapsedClock, timeRange } from "../src/features/jobs/format";
import type { Job, JobListItem } from "../src/features/jobs/api";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

function withCache(node: ReactNode) {
  return <QueryClientProvider client={createQueryClient()}>{node}</QueryClientProvider>;
}

const baseJob: Job = { id: "j1", name: "Interview", status: "running", folder_id: null, source_kind: "audio", origin: "batch", original_path: "/rec/interview.wav", pipeline_profile_json: null, model_id: "whisper-small", language: "auto", detected_language: "de", duration_seconds: 125.9, created_at: 0, updated_at: 0 };

describe("job status view", () => {
  it.each([
    [61.97, 65.04, "1:01.9–1:05.0"],
    [0, 2.3, "0:00.0–0:02.3"],
    [3599.99, 3600, "59:59.9–60:00.0"],
  ])("writes %f to %f as %s", (a, b, text) => {
    expect(timeRange(a, b)).toBe(text);
  });

  it.each([
    [59_999, "0:59"],
    [600_000, "10:00"],
    [3_723_000, "1:02:03"],
  ])("a recording running %i ms reads %s", (ms, text) => {
    expect(elapsedClock(ms)).toBe(text);
  });

  it("shows the detected language, the error with its code, and no stage when none is set", () => {
    const lines = detailLines({
      job: { ...baseJob, status: "error", error_code: "decode_failed", error_message: "ffmpeg exited 1" },
      segments: [],
      speakers: [],
    });
    expect(lines[0]).toBe("status: error");
    expect(lines[1]).toBe("model: whisper-small · language: de · duration: 2:05");
    expect(lines[3]).toBe("error: decode_failed: ffmpeg exited 1");
  });

  it("lists stored segments of a running job with speaker names, and says so when there are none", async () => {
    const detail = {
      job: { ...baseJob, stage: "transcribe" },
      speakers: [{ job_id: "j1", speaker_key: "SPEAKER_00", display_name: "Ann", color: null }],
      segments: [
        { id: 1, speaker_key: "SPEAKER_00", start_seconds: 61.97, end_seconds: 65.04, text: "First words." },
        { id: 2, speaker_key: "SPEAKER_09", start_seconds: 65.04, end_seconds: 70, text: "Second." },
      ],
    };
    const fake = fakeTransport((name) => (name === "get_job" ? detail : null));
    setTransport(fake.transport);
    const { unmount } = render(withCache(<JobStatusView jobId="j1" refreshKey={0} onBack={() => {}} onExport={() => {}} />));
    await screen.findByText("First words.");
    expect(screen.getByText("status: running · stage: transcribe")).toBeTruthy();
    expect(screen.getByText("Ann").className).toContain("tone-sky");
    // A key without a speaker entry is shown as the key, in grey.
    expect(screen.getByText("SPEAKER_09").className).toContain("tone-grey");
    expect(screen.getByText("1:01.9–1:05.0")).toBeTruthy();
    expect((screen.getByRole("button", { name: /Export/ }) as HTMLButtonElement).disabled).toBe(false);
    unmount();

    setTransport(fakeTransport((name) => (name === "get_job" ? { ...detail, job: { ...baseJob, status: "queued" }, segments: [] } : null)).transport);
    render(withCache(<JobStatusView jobId="j1" refreshKey={1} onBack={() => {}} onExport={() => {}} />));
    await screen.findByText("No transcript yet.");
    expect((screen.getByRole("button", { name: /Export/ }) as HTMLButtonElement).disabled).toBe(true);
  });
});

const hw = (mem_gb: number, extra: Partial<Hardware> = {}): Hardware => ({ total_mem_mib: mem_gb * 1024, on_ac_power: true, fanless: false, n_cpus: 8, os: "linux", ...extra });
const profiled = (rtf: number, diarization = false, model_id = "whisper-small"): JobListItem => ({
  job: { ...baseJob, status: "done" as const, pipeline_profile_json: JSON.stringify({ v: 1, duration_s: 60, total_ms: 1000, rtf, diarization, model_id, parallel: true }) },
  segment_count: 1,
  speaker_count: 1,
  redaction_count: 0,
  preview_text: null,
});

describe("import arithmetic", () => {
  it.each([
    ["50", 20],
    ["1", 2],
    ["abc", 10],
    [" 7 ", 7],
  ])("speaker count %j becomes %i", (text, n) => {
    expect(parseSpeakerCount(text)).toBe(n);
  });

  it.each<[Hardware, string]>([
    [hw(4), "limited"],
    [hw(8), "modest"],
    [hw(16), "great"],
    [hw(16, { n_cpus: 4 }), "good"],
    [hw(16, { on_ac_power: false }), "good"],
    [hw(16, { fanless: true }), "good"],
  ])("hardware %j is %s", (h, tier) => {
    expect(hardwareTier(h)).toBe(tier);
  });

  it.each([
    ["five measured jobs: the median speed", { durations: [3600], jobs: [0.1, 0.2, 0.3, 0.4, 0.5].map((r) => profiled(r)) }, "1 h of audio · about 14 min–23 min"],
    ["two measured jobs: the hardware table", { durations: [3600], jobs: [profiled(0.1), profiled(0.2)], hardware: hw(16) }, "1 h of audio · about 7 min–50 min"],
    ["labelling speakers costs 1.3 times", { durations: [600], labelSpeakers: true, hardware: hw(4) }, "10 min of audio · about 13 min–43 min"],
    ["parakeet jobs do not count for whisper", { durations: [3600], jobs: [0.1, 0.2, 0.3].map((r) => profiled(r, false, "parakeet-ultra")), hardware: null }, null],
    ["unknown lengths are counted", { durations: [30, null, 0], hardware: hw(16) }, "30s of audio · about 3s–25s · 2 files of unknown length"],
    ["nothing known gives no line", { durations: [null], hardware: hw(16) }, null],
  ])("%s", (_, input, line) => {
    expect(estimateLine({ jobs: [], labelSpeakers: false, engine: "whisper", hardware: null, ...input } as Parameters<typeof estimateLine>[0])).toBe(line);
  });

  it("prints a range whose ends round alike as one value", () => {
    const tight = [0.001, 0.001, 0.001].map((r) => profiled(r));
    expect(estimateLine({ durations: [1000], jobs: tight, labelSpeakers: false, engine: "whisper", hardware: null })).toBe("17 min of audio · about 1s");
  });

  const options: ImportOptions = { language: "", maxSpeakers: null, labelSpeakers: false, terms: [], verbatim: false, performanceMode: "auto", spokenLanguages: [], names: {} };

  it("sends a name only for files renamed to something else", () => {
    const files = ["/r/a.wav", "/r/b.wav", "/r/c.wav"];
    expect(renamedFiles(files, { "/r/a.wav": "a", "/r/b.wav": "  Board meeting ", "/r/c.wav": "   " })).toEqual({ "/r/b.wav": "Board meeting" });
  });

  it("fills the job requests from the options", () => {
    const [mixed] = enqueueRequests(["/r/a.wav"], { ...options, language: "__mixed__", spokenLanguages: ["de", "fr"], terms: ["Acme", "Zoë"], labelSpeakers: true, maxSpeakers: 3 }, "f1");
    expect(mixed).toMatchObject({
      language: null,
      hotwords: "Acme, Zoë",
      enable_diarization: true,
      max_speakers: 3,
      folder_id: "f1",
      multilingual_languages: ["German", "French"],
      spoken_language_codes: ["de", "fr"],
      global_vocab_resolved: true,
      use_vad: true,
    });
    // Mixed with one spoken language goes out as auto-detect; no labelling sends no speaker count.
    const [one] = enqueueRequests(["/r/a.wav"], { ...options, language: "__mixed__", spokenLanguages: ["de"], maxSpeakers: 4 }, null);
    expect(one).toMatchObject({ language: null, multilingual_languages: null, spoken_language_codes: null, max_speakers: null, hotwords: null });
  });
});

describe("import dialog", () => {
  it("queues renamed files with the terms typed, pasted and removed by Backspace", async () => {
    const fake = fakeTransport((name) => {
      if (name === "probe_media_durations") return [{ path: "/r/a.wav", duration_s: 60 }, { path: "/r/b.wav", duration_s: null }];
      if (name === "detect_hardware") return { hardware: hw(16) };
      return null;
    });
    setTransport(fake.transport);
    const submitted: ImportOptions[] = [];
    render(
      withCache(
        <ImportDialog files={["/r/a.wav", "/r/b.wav"]} setFiles={() => {}} onClose={() => {}} onAddMore={() => {}} onSubmit={async (o) => void submitted.push(o)} jobs={[]} />,
      ),
    );
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("2 files")).toBeTruthy();
    await vi.waitFor(() => expect(screen.getByTestId("estimate").textContent).toBe("1 min of audio · about 9s–1 min · 1 file of unknown length"));
    fireEvent.change(screen.getByLabelText("Rename b"), { target: { value: "Board" } });
    const input = screen.getByLabelText("Vocabulary terms");
    fireEvent.change(input, { target: { value: "alpha, beta" } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.paste(input, { clipboardData: { getData: () => "gamma\tdelta" } });
    fireEvent.keyDown(input, { key: "Backspace" });
    expect(within(dialog).getAllByRole("button", { name: /^Remove (alpha|beta|gamma|delta)$/ }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "Remove alpha",
      "Remove beta",
      "Remove gamma",
    ]);
    await act(async () => fireEvent.click(screen.getByText("Add 2 jobs")));
    expect(submitted).toHaveLength(1);
    expect(submitted[0]).toMatchObject({ terms: ["alpha", "beta", "gamma"], names: { "/r/b.wav": "Board" }, labelSpeakers: true, maxSpeakers: null });
  });
});

describe("import dialog languages", () => {
  const speech = {
    engine: "parakeet",
    next_job_model: "parakeet-ultra",
    parakeet: { id: "parakeet-ultra", label: "P", download_bytes: 1, installed: true },
    whisper: { id: "whisper-small", label: "W", download_bytes: 190_400_000, installed: false },
    parakeet_languages: ["en", "de", "fr"],
    parakeet_recommended: true,
  };

  async function choose(dialog: HTMLElement, label: RegExp, query: string) {
    fireEvent.click(within(dialog).getByRole("button", { name: label }));
    const search = await screen.findByRole("combobox", { name: "Search languages…" });
    await vi.waitFor(() => expect(document.getElementById(search.getAttribute("aria-controls")!)).not.toBeNull());
    fireEvent.change(search, { target: { value: query } });
    fireEvent.keyDown(search, { key: "Enter" });
  }

  it("says a language the fast engine cannot write uses Whisper, and the estimate follows Whisper's speed", async () => {
    setTransport(
      fakeTransport((name) => {
        if (name === "get_speech_models") return speech;
        if (name === "probe_media_durations") return [{ path: "/r/a.wav", duration_s: 600 }];
        if (name === "detect_hardware") return { hardware: hw(16) };
        return null;
      }).transport,
    );
    render(withCache(<ImportDialog files={["/r/a.wav"]} setFiles={() => {}} onClose={() => {}} onAddMore={() => {}} onSubmit={async () => {}} jobs={[]} />));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByLabelText("Label speakers"));
    // Parakeet on other platforms: 3 to 10 times real time.
    await vi.waitFor(() => expect(screen.getByTestId("estimate").textContent).toBe("10 min of audio · about 1 min–3 min"));
    expect(within(dialog).queryByText(/Uses Whisper/)).toBeNull();
    await choose(dialog, /^Language:/, "japan");
    expect(await within(dialog).findByText(/Uses Whisper\./)).toBeTruthy();
    expect(within(dialog).getByText("Download it (182 MB)")).toBeTruthy();
    // Whisper on a great machine elsewhere: 1.2 to 9 times real time.
    expect(screen.getByTestId("estimate").textContent).toBe("10 min of audio · about 1 min–8 min");
  });

  it("empties the spoken languages when leaving the mixed choice", async () => {
    setTransport(fakeTransport(() => null).transport);
    const submitted: ImportOptions[] = [];
    render(withCache(<ImportDialog files={["/r/a.wav"]} setFiles={() => {}} onClose={() => {}} onAddMore={() => {}} onSubmit={async (o) => void submitted.push(o)} jobs={[]} />));
    const dialog = await screen.findByRole("dialog");
    await choose(dialog, /^Language:/, "mixed");
    fireEvent.click(await within(dialog).findByText("Add language…"));
    const search = await screen.findByRole("combobox", { name: "Search languages…" });
    fireEvent.change(search, { target: { value: "deutsch" } });
    fireEvent.keyDown(search, { key: "Enter" });
    expect(within(dialog).getByLabelText("Remove Deutsch (German)")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("Add language…"));
    await vi.waitFor(() => expect(screen.queryByRole("combobox")).toBeNull());
    // A closed panel hands focus back to its button a moment later.
    await act(() => new Promise((r) => setTimeout(r, 50)));
    await choose(dialog, /^Language:/, "english");
    expect(within(dialog).queryByText("Languages spoken")).toBeNull();
    await act(async () => fireEvent.click(within(dialog).getByText("Add 1 job")));
    expect(submitted[0]).toMatchObject({ language: "en", spokenLanguages: [] });
  });
});

describe("transcript view", () => {
  const words = [
    { word: " So", start: 1.0, end: 1.4 },
    { word: " my", start: 1.4, end: 1.6 },
    { word: " fellow", start: 1.6, end: 2.0 },
  ];
  const detail = {
    job: { ...baseJob, status: "done" as const, name: "Speech" },
    speakers: [
      { job_id: "j1", speaker_key: "SPEAKER_00", display_name: "Ann", color: null },
      { job_id: "j1", speaker_key: "SPEAKER_02", display_name: "Bo", color: null },
    ],
    segments: [
      { id: 11, speaker_key: "SPEAKER_00", start_seconds: 1, end_seconds: 2, text: "So, my fellow", words_json: JSON.stringify(words) },
      { id: 12, speaker_key: "SPEAKER_02", start_seconds: 2, end_seconds: 3, text: "Americans.", words_json: "not json" },
    ],
  };

  it("seeks to the clicked word's time and renames the job from the header", async () => {
    const fake = fakeTransport((name) => (name === "get_job" ? detail : null));
    setTransport(fake.transport);
    const seek = vi.fn();
    render(withCache(<TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={seek} />));
    fireEvent.click(await screen.findByText("fellow"));
    expect(seek).toHaveBeenCalledWith(1.6);
    // Text the words do not cover (the comma) still shows; unreadable words leave the text whole.
    expect(screen.getByText("Americans.")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Click to rename"));
    const field = screen.getByLabelText("Rename project");
    fireEvent.change(field, { target: { value: "  Inaugural  " } });
    await act(async () => fireEvent.keyDown(field, { key: "Enter" }));
    await act(async () => fireEvent.blur(field));
    expect(fake.calls.filter((c) => c.name === "rename_job")).toEqual([{ name: "rename_job", args: { jobId: "j1", name: "Inaugural" } }]);
  });

  it("moves between paragraphs with the arrow keys and seeks with Enter", async () => {
    setTransport(fakeTransport((name) => (name === "get_job" ? detail : null)).transport);
    const seek = vi.fn();
    render(withCache(<TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={seek} />));
    const first = await screen.findByLabelText("Play from 0:01");
    first.focus();
    fireEvent.keyDown(first, { key: "ArrowDown" });
    await vi.waitFor(() => expect(document.activeElement?.getAttribute("aria-label")).toBe("Play from 0:02"));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Play from 0:02");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    await vi.waitFor(() => expect(document.activeElement).toBe(first));
    fireEvent.click(first);
    expect(seek).toHaveBeenCalledWith(1);
  });

  it("adds a speaker under the first free key and assigns it to the paragraph", async () => {
    const fake = fakeTransport((name) => (name === "get_job" ? detail : name === "update_segment_speaker" ? { edit_version: 2 } : null));
    setTransport(fake.transport);
    render(withCache(<TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />));
    fireEvent.click(await screen.findByLabelText("Speaker: Bo. Click to change."));
    await act(async () => fireEvent.click(await screen.findByText("+ Add speaker")));
    // The writes only: reads (the job, the assistant's edits) and the pruning on opening are left out.
    const reads = new Set(["prune_orphan_speakers", "list_assistant_edits"]);
    expect(fake.calls.filter((c) => !c.name.startsWith("get_") && !reads.has(c.name))).toEqual([
      { name: "add_speaker", args: { request: { job_id: "j1", speaker_key: "SPEAKER_01", display_name: "Speaker 3", color: null } } },
      { name: "update_segment_speaker", args: { request: { job_id: "j1", segment_id: 12, speaker_key: "SPEAKER_01" } } },
    ]);
    expect(await screen.findByLabelText("Speaker: Speaker 3. Click to change.")).toBeTruthy();
  });

  it("names a speaker after a person of the linked prep in one click", async () => {
    const meeting = { ...detail, job: { ...detail.job, origin: "meeting" } };
    const prep = { id: "p1", title: "Sync", people: [" Cleo ", "ann", "Dan", "cleo", ""], terms: [] };
    const fake = fakeTransport((name) => (name === "get_job" ? meeting : name === "get_prep_for_job" ? prep : null));
    setTransport(fake.transport);
    render(withCache(<TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />));
    fireEvent.click(await screen.findByLabelText("Speaker: Bo. Click to change."));
    const names = await screen.findByRole("group", { name: "Name this speaker" });
    // Trimmed, each once, the names no speaker has first ("ann" is Ann's already).
    expect(within(names).getAllByRole("button").map((b) => b.textContent)).toEqual(["Cleo", "Dan", "ann"]);
    await act(async () => fireEvent.click(within(names).getByText("Dan")));
    expect(fake.calls.filter((c) => c.name === "rename_speaker").map((c) => c.args)).toEqual([
      { request: { job_id: "j1", speaker_key: "SPEAKER_02", display_name: "Dan" } },
    ]);
    expect(await screen.findByLabelText("Speaker: Dan. Click to change.")).toBeTruthy();
  });

  // A read of the job begun before a speaker change answers with the old state: while the change is
  // still being stored (the cache then lost it and no read is left running), or after it was stored
  // (a read still runs then). Either way the stored change is read again and stays.
  type Detail = typeof detail;
  const renamed = (d: Detail) => ({ ...d, speakers: d.speakers.map((s) => (s.speaker_key === "SPEAKER_02" ? { ...s, display_name: "Dan" } : s)) });
  const assigned = (key: string) => (d: Detail) => ({ ...d, segments: d.segments.map((s) => (s.id === 12 ? { ...s, speaker_key: key } : s)) });
  const speakerChanges: [string, string, (d: Detail) => Detail, () => Promise<void>, (d: Detail) => boolean][] = [
    [
      "a rename",
      "rename_speaker",
      renamed,
      async () => {
        const field = await screen.findByLabelText("Rename speaker 2");
        fireEvent.change(field, { target: { value: "Dan" } });
        fireEvent.blur(field);
      },
      (d) => d.speakers.some((s) => s.speaker_key === "SPEAKER_02" && s.display_name === "Dan"),
    ],
    [
      "an assignment",
      "update_segment_speaker",
      assigned("SPEAKER_00"),
      async () => void fireEvent.click(await screen.findByLabelText("Choose Ann")),
      (d) => d.segments.some((s) => s.id === 12 && s.speaker_key === "SPEAKER_00"),
    ],
    [
      "an added speaker",
      "update_segment_speaker",
      (d) => assigned("SPEAKER_01")({ ...d, speakers: [...d.speakers, { job_id: "j1", speaker_key: "SPEAKER_01", display_name: "Speaker 3", color: null }] }),
      async () => void fireEvent.click(await screen.findByText("+ Add speaker")),
      (d) => d.speakers.some((s) => s.speaker_key === "SPEAKER_01") && d.segments.some((s) => s.id === 12 && s.speaker_key === "SPEAKER_01"),
    ],
  ];
  it.each(speakerChanges.flatMap(([label, ...rest]) => (["before", "after"] as const).map((when) => [label, when, ...rest] as const)))(
    "%s stays when an older read answers %s it is stored",
    async (_, when, command, change, perform, shows) => {
    let stored: Detail = detail;
    let held = false;
    let releaseRead: (() => void) | null = null;
    let releaseCommand: (() => void) | null = null;
    const fake = fakeTransport((name) => {
      if (name === command) {
        return new Promise((resolve) => (releaseCommand = () => {
          stored = change(stored);
          resolve(name === "update_segment_speaker" ? { edit_version: 5 } : null);
        }));
      }
      if (name !== "get_job") return null;
      if (!held) return stored;
      held = false;
      const before = stored;
      return new Promise((resolve) => (releaseRead = () => resolve(before)));
    });
    setTransport(fake.transport);
    const client = createQueryClient();
    render(<QueryClientProvider client={client}>{<TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />}</QueryClientProvider>);
    fireEvent.click(await screen.findByLabelText("Speaker: Bo. Click to change."));
    held = true;
    void client.invalidateQueries();
    await vi.waitFor(() => expect(releaseRead).not.toBeNull());
    await act(perform);
    await vi.waitFor(() => expect(releaseCommand).not.toBeNull());
    const cached = () => client.getQueryData<Detail>(editorKeys.editor("j1", 0))!;
    const reads = fake.calls.filter((c) => c.name === "get_job").length;
    if (when === "before") {
      // The cache loses the change, and no read is left running.
      await act(async () => releaseRead!());
      await vi.waitFor(() => expect(client.isFetching()).toBe(0));
      expect(shows(cached())).toBe(false);
      await act(async () => releaseCommand!());
    } else {
      await act(async () => releaseCommand!());
      await act(async () => releaseRead!());
    }
    await vi.waitFor(() => {
      expect(fake.calls.filter((c) => c.name === "get_job").length).toBeGreaterThan(reads);
      expect(client.isFetching()).toBe(0);
      expect(shows(cached())).toBe(true);
    });
    },
  );

  it("puts the old speaker back when the change cannot be saved", async () => {
    const fake = fakeTransport((name) => {
      if (name === "get_job") return detail;
      if (name === "update_segment_speaker") throw "update_segment_speaker: database is locked";
      return null;
    });
    setTransport(fake.transport);
    render(withCache(<TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />));
    fireEvent.click(await screen.findByLabelText("Speaker: Bo. Click to change."));
    await act(async () => fireEvent.click(await screen.findByLabelText("Choose Ann")));
    expect(await screen.findByText("Couldn't save the speaker change — it was reverted.")).toBeTruthy();
    expect(screen.getByLabelText("Speaker: Bo. Click to change.")).toBeTruthy();
  });

  it.each<[string, string[], string]>([
    ["no keys", [], "SPEAKER_00"],
    ["SPEAKER_00 and SPEAKER_02", ["SPEAKER_00", "SPEAKER_02"], "SPEAKER_01"],
    ["every key up to 999", Array.from({ length: 1000 }, (_, i) => `SPEAKER_${String(i).padStart(2, "0")}`), "SPEAKER_42"],
  ])("with %s taken the next key is %s", (_, taken, key) => {
    expect(nextSpeakerKey(taken, () => 42)).toBe(key);
  });

  it.each([
    [30_000, "30s ago"],
    [90_000, "2 min ago"],
    [5 * 3600_000, "5 h ago"],
    [3 * 86400_000, "3d ago"],
  ])("a summary made %i ms ago reads %s", (ms, text) => {
    expect(summaryAge(0, ms)).toBe(text);
  });

  it("keeps text the words do not spell in order", () => {
    expect(textRuns("Hi, there!", [{ word: " Hi", start: 0, end: 1 }, { word: "xyz", start: 1, end: 2 }, { word: " there", start: 2, end: 3 }]).map((r) => [r.text, r.word?.start ?? null])).toEqual([
      ["Hi", 0],
      [", ", null],
      ["there", 2],
      ["!", null],
    ]);
  });
});
