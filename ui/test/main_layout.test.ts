// The main window's flows: the import routine, drop targets, folder counts and deletion, live
// progress.
import { afterEach, describe, expect, it, vi } from "vitest";

import type { JobListItem } from "../src/features/jobs/api";
import type { Folder } from "../src/features/library/api";
import { defaultJobName, fileKind } from "../src/roots/main/files";
import { activityLine, deleteFolderWithProjects, errorToastText, nextProgress } from "../src/roots/main/flows";
import { DropRegistry, fileDropHandler, importPaths, type ImportDeps } from "../src/roots/main/importRoutine";
import { DRAG_DROP, DRAG_ENTER, DRAG_LEAVE, DRAG_OVER, onDragDropEvent } from "../src/ipc/dragDrop";
import { setTransport } from "../src/ipc/transport";
import { fakeTransport } from "./fake_transport";
import { acknowledgedBrowsers, browserToAnnounce } from "../src/roots/main/AutomationNotice";
import { modelsToDownload, speakerBannerText } from "../src/roots/main/Banners";
import { reportMailto } from "../src/roots/main/ReportLink";

function routine(openDialog: string[] | null = null) {
  const state = { error: null as string | null, dialog: openDialog, bundles: [] as string[], docs: [] as string[], refreshed: 0 };
  const deps: ImportDeps = {
    setError: (t) => (state.error = t),
    openBundleImport: (p) => state.bundles.push(p),
    prewarm: async () => null,
    dialogFiles: () => state.dialog,
    setDialogFiles: (p) => (state.dialog = p),
    enqueueDocument: async (p) => {
      if (p.includes("broken")) throw "enqueue_document_job: cannot read";
      state.docs.push(p);
    },
    refreshJobs: () => (state.refreshed += 1),
  };
  return { state, run: (paths: string[]) => importPaths(paths, deps) };
}

describe("import routine", () => {
  it("queues documents at once and sends recordings to the dialog, adding only new ones", async () => {
    const r = routine();
    await r.run(["/in/notes.docx", "/in/a.wav", "/in/b.WAV"]);
    expect(r.state.docs).toEqual(["/in/notes.docx"]);
    expect(r.state.refreshed).toBe(1);
    expect(r.state.dialog).toEqual(["/in/a.wav", "/in/b.WAV"]);
    expect(r.state.error).toBeNull();
    await r.run(["/in/c.mp3"]);
    await r.run(["/in/c.mp3", "/in/a.wav"]);
    expect(r.state.dialog).toEqual(["/in/a.wav", "/in/b.WAV", "/in/c.mp3"]);
  });

  it.each([
    [["/x/data.xyz", "/x/a.wav"], "1 file(s) skipped — unsupported format."],
    [["/x/one.talvora", "/x/two.morvane"], "Importing one.talvora — import the other 1 bundle(s) one at a time."],
  ])("reports %j", async (paths, text) => {
    const r = routine();
    await r.run(paths);
    expect(r.state.error).toBe(text);
  });

  it("opens the first bundle and tries every document even after a failure", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const r = routine();
    await r.run(["/b/first.talvora", "/d/broken.pdf", "/d/ok.srt"]);
    expect(r.state.bundles).toEqual(["/b/first.talvora"]);
    expect(r.state.docs).toEqual(["/d/ok.srt"]);
    expect(r.state.error).toBe("enqueue_document_job: cannot read");
    expect(logged).toHaveBeenCalledWith("[ingest] enqueue_document_job failed:", "enqueue_document_job: cannot read");
  });

  it.each([
    ["/a/b/talk.final.wav", "talk.final", "media"],
    ["/a/.hidden", ".hidden", "unsupported"],
    ["C:\\rec\\Memo.M4A", "Memo", "media"],
    ["/a/readme", "readme", "unsupported"],
    ["/a/x.markdown", "x", "document"],
    ["/a/x.vtt", "x", "subtitle"],
  ])("%s is named %s and read as %s", (path, name, kind) => {
    expect(defaultJobName(path)).toBe(name);
    expect(fileKind(path)).toBe(kind);
  });
});

describe("drop targets", () => {
  it("gives a document to the field under the cursor and leaves a recording to the import routine", () => {
    document.body.innerHTML = '<div id="field"><input id="inside" /></div><div id="elsewhere"></div>';
    const registry = new DropRegistry();
    const dropped: string[][] = [];
    const hover = vi.fn();
    const unregister = registry.register({
      element: document.getElementById("field")!,
      accepts: (paths) => paths.every((p) => p.endsWith(".pdf")),
      drop: (paths) => dropped.push([...paths]),
      hover,
    });
    const inside = document.getElementById("inside")!;
    expect(registry.over(inside, ["/d/terms.pdf"])).not.toBeNull();
    expect(hover).toHaveBeenLastCalledWith(true);
    expect(registry.drop(inside, ["/d/terms.pdf"])).toBe(true);
    expect(dropped).toEqual([["/d/terms.pdf"]]);
    expect(hover).toHaveBeenLastCalledWith(false);
    expect(registry.drop(inside, ["/d/talk.wav"])).toBe(false);
    expect(registry.drop(document.getElementById("elsewhere"), ["/d/terms.pdf"])).toBe(false);
    unregister();
    expect(registry.drop(inside, ["/d/terms.pdf"])).toBe(false);
  });
});

describe("files dragged onto the window", () => {
  afterEach(() => setTransport(null));

  function dragged(dpr = 2) {
    document.body.innerHTML = '<div id="field"><input id="inside" /></div><div id="elsewhere"></div>';
    const fake = fakeTransport();
    setTransport(fake.transport);
    const registry = new DropRegistry();
    const docs: string[][] = [];
    const hovered: boolean[] = [];
    registry.register({
      element: document.getElementById("field")!,
      accepts: (paths) => paths.length > 0 && paths.every((p) => p.endsWith(".pdf")),
      drop: (paths) => docs.push([...paths]),
      hover: (on) => hovered.push(on),
    });
    const overlay: boolean[] = [];
    const imported: string[][] = [];
    const points: [number, number][] = [];
    // The field lies left of x = 100 CSS pixels.
    const off = onDragDropEvent(
      fileDropHandler({
        registry,
        devicePixelRatio: () => dpr,
        elementAt: (x, y) => (points.push([x, y]), document.getElementById(x < 100 ? "inside" : "elsewhere")),
        setOverlay: (on) => overlay.push(on),
        importPaths: (paths) => imported.push([...paths]),
      }),
    );
    return { fake, docs, hovered, overlay, imported, points, off };
  }

  it("shows the overlay away from targets and imports a drop there with the paths of the enter", () => {
    const d = dragged();
    d.fake.emit(DRAG_ENTER, { paths: ["/in/a.wav", "/in/b.wav"], position: { x: 400, y: 60 } });
    d.fake.emit(DRAG_OVER, { position: { x: 402, y: 62 } });
    expect(d.points).toEqual([[200, 30], [201, 31]]);
    expect(d.overlay).toEqual([true, true]);
    d.fake.emit(DRAG_DROP, { paths: ["/in/a.wav", "/in/b.wav"], position: { x: 402, y: 62 } });
    expect(d.overlay.at(-1)).toBe(false);
    expect(d.imported).toEqual([["/in/a.wav", "/in/b.wav"]]);
    // A drop without its own list (or a leave) falls back to, then forgets, the list of the enter.
    d.fake.emit(DRAG_ENTER, { paths: ["/in/c.wav"], position: { x: 400, y: 0 } });
    d.fake.emit(DRAG_DROP, { position: { x: 400, y: 0 } });
    expect(d.imported.at(-1)).toEqual(["/in/c.wav"]);
    d.off();
    expect(d.fake.listenerCount(DRAG_DROP)).toBe(0);
  });

  it("hands a document to the target under the cursor; a recording there goes to the import routine", () => {
    const d = dragged(1);
    d.fake.emit(DRAG_ENTER, { paths: ["/d/terms.pdf"], position: { x: 10, y: 10 } });
    expect(d.overlay).toEqual([false]);
    expect(d.hovered).toEqual([true]);
    d.fake.emit(DRAG_OVER, { position: { x: 300, y: 10 } });
    expect(d.overlay.at(-1)).toBe(true);
    expect(d.hovered).toEqual([true, false]);
    d.fake.emit(DRAG_DROP, { paths: ["/d/terms.pdf"], position: { x: 10, y: 10 } });
    expect(d.docs).toEqual([["/d/terms.pdf"]]);
    expect(d.imported).toEqual([]);
    d.fake.emit(DRAG_ENTER, { paths: ["/d/talk.wav"], position: { x: 10, y: 10 } });
    d.fake.emit(DRAG_LEAVE, null);
    expect(d.overlay.at(-1)).toBe(false);
    d.fake.emit(DRAG_DROP, { paths: ["/d/talk.wav"], position: { x: 10, y: 10 } });
    expect(d.imported).toEqual([["/d/talk.wav"]]);
  });
});

const folder = (id: string, parent: string | null, name = id): Folder => ({ id, name, parent_id: parent, created_at: 0, updated_at: 0 });
const item = (id: string, folder_id: string | null, extra: Record<string, unknown> = {}): JobListItem => ({
  job: { id, name: id, status: "done", folder_id, source_kind: "audio", origin: "batch", original_path: `/r/${id}.wav`, pipeline_profile_json: null, ...extra },
  segment_count: 0,
  speaker_count: 0,
  redaction_count: 0,
  preview_text: null,
});

describe("deleting a folder", () => {
  const folders = [folder("clients", null), folder("acme", "clients"), folder("other", null)];
  const items = [item("j1", "clients"), item("j2", "acme"), item("j3", "other"), item("j4", null)];

  it("deletes the projects of the folder and its subfolders first, then the folder", async () => {
    const deps = { bulkDeleteJobs: vi.fn(async () => ({ deleted: 2, errors: [] })), deleteFolder: vi.fn(async () => null) };
    const r = await deleteFolderWithProjects("clients", true, items, folders, deps);
    expect(deps.bulkDeleteJobs).toHaveBeenCalledWith(["j1", "j2"]);
    expect(deps.deleteFolder).toHaveBeenCalledWith("clients");
    expect(r).toEqual({ error: null, deletedJobIds: ["j1", "j2"], folderDeleted: true });
  });

  it("keeps the folder when a project fails to delete", async () => {
    const deps = {
      bulkDeleteJobs: vi.fn(async () => ({ deleted: 1, errors: ["j2: file busy"] })),
      deleteFolder: vi.fn(async () => null),
    };
    const r = await deleteFolderWithProjects("clients", true, items, folders, deps);
    expect(r.error).toBe("Deleted 1 of 2 projects — folder kept. j2: file busy");
    expect(deps.deleteFolder).not.toHaveBeenCalled();
  });

  it("leaves the projects alone when not asked", async () => {
    const deps = { bulkDeleteJobs: vi.fn(async () => ({})), deleteFolder: vi.fn(async () => null) };
    await deleteFolderWithProjects("clients", false, items, folders, deps);
    expect(deps.bulkDeleteJobs).not.toHaveBeenCalled();
    expect(deps.deleteFolder).toHaveBeenCalledWith("clients");
  });
});

describe("live progress", () => {
  it("records ordinary stages with their labels, ignores the views' own stages and drops finished jobs", () => {
    let p = nextProgress(new Map(), { event: "progress", job_id: "j1", stage: "transcribe", percent: 41.6 });
    p = nextProgress(p, { event: "progress", job_id: "j2", stage: "custom-stage", percent: Number.NaN });
    p = nextProgress(p, { event: "progress", job_id: "j3", stage: "pii-detect", percent: 10 });
    p = nextProgress(p, { event: "progress", stage: "decode", percent: 5 });
    expect([...p.entries()]).toEqual([
      ["j1", { percent: 41.6, stage: "Transcribing" }],
      ["j2", { percent: 0, stage: "custom-stage" }],
    ]);
    p = nextProgress(p, { event: "error", job_id: "j1", code: "x", message: "y" });
    expect([...p.keys()]).toEqual(["j2"]);
  });
});

describe("error toast of a failed job", () => {
  it("names the failed step in front of the message", () => {
    expect(errorToastText("decode", "ffmpeg could not read the file")).toBe("decode: ffmpeg could not read the file");
    expect(errorToastText(undefined, "stopped")).toBe("stopped");
    expect(errorToastText("", "stopped")).toBe("stopped");
  });
});

describe("activity lines from log events", () => {
  // The back end's own narration stays out of the panel; what is written for the user shows as it stands.
  it.each([
    ["info", "video recording 7f3e started (label=—, mic=true, pid=Some(4242), path=/tmp/r/recording.mov)", null],
    ["info", "chunker packed 1 VAD segments into 1 ASR chunks (3 ms, speaker-agnostic)", null],
    ["info", "pipeline done (parallel): 11.00s in 2345 ms (RTF 0.213, 1 chunks, warm=true)", null],
    ["info", "recording 7f3e stopped: 12.3s, 393216 bytes, path=/tmp/r/recording.wav", null],
    ["info", "Vocabulary terms the speech model cannot write, left out: Ærø", "Vocabulary terms the speech model cannot write, left out: Ærø"],
    ["notice", "Transcribing without speaker labels: no diarizer slot", "Transcribing without speaker labels: no diarizer slot"],
    ["warn", "Low memory (900 MiB free): using Whisper Base instead of Parakeet for this file.", "Low memory (900 MiB free): using Whisper Base instead of Parakeet for this file."],
    ["notice", "   ", null],
  ])("%s %s", (level, message, line) => {
    expect(activityLine(level, message)).toBe(line);
  });
});

describe("report link", () => {
  it("fills subject and body, leaving out what is not known", () => {
    const url = reportMailto({ context: "Library", error: "disk full", version: "1.2.0", platform: null }, "help@example.org");
    const [address, query] = url.split("?");
    expect(address).toBe("mailto:help@example.org");
    const params = new URLSearchParams(query);
    expect(params.get("subject")).toBe("Morvane: Library");
    expect(params.get("body")).toBe(
      "Hi — I'd like to report something about Talvora Morvane.\n\nWhat happened:\n\n\n---\nApp version: 1.2.0\nWhere: Library\nError: disk full",
    );
  });
});

describe("browser automation notice", () => {
  it.each<[string[], string | null, string | null]>([
    [["Zoom", "Safari"], null, "Safari"],
    [["Safari"], '["Safari"]', null],
    [["Arc", "Safari"], '["Arc"]', "Safari"],
    [["Google Chrome"], "not json", "Google Chrome"],
    [["Firefox"], null, null],
  ])("apps %j with %s acknowledged announce %s", (apps, stored, browser) => {
    expect(browserToAnnounce(apps, acknowledgedBrowsers(stored))).toBe(browser);
  });
});

describe("banners", () => {
  const row = (id: string, state: string) => ({ spec: { id, label: id, size_bytes: 1 }, status: { state } });

  it("asks for the next job's model and the voice detector when missing, each once", () => {
    const rows = [row("whisper-small", "missing"), row("silero-vad", "missing"), row("whisper-medium", "missing")];
    expect(modelsToDownload(rows, "whisper-small").map((r) => r.spec.id)).toEqual(["whisper-small", "silero-vad"]);
    expect(modelsToDownload([row("silero-vad", "ready"), row("whisper-small", "ready")], "whisper-small")).toEqual([]);
    expect(modelsToDownload([row("silero-vad", "missing")], "silero-vad").map((r) => r.spec.id)).toEqual(["silero-vad"]);
  });

  it.each([
    ["missing", "Speaker labels need a one-time 102 MB download", null],
    ["stand_in", "A more accurate speaker model is available (102 MB download)", null],
    ["upgrade", "A faster speaker model is available (102 MB download)", "Same labels, nearly twice as fast; the current one keeps working."],
  ])("speaker model %s reads %j", (state, title, detail) => {
    expect(speakerBannerText({ state, model_id: "m", size_bytes: 106_602_824 })).toEqual({ title, detail });
  });

  it("shows nothing for a ready speaker model", () => {
    expect(speakerBannerText({ state: "ready", model_id: "m", size_bytes: 1 })).toBeNull();
  });
});
