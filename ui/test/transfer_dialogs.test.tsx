// The bundle dialogs and the media relink dialog against a fake back end: sizes and summaries, the
// export's media line following its preview, the picker it asks, progress, cancelling and the
// result; the import's ticked projects, conflict block, request and summary; linking a recording.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { LocateMediaDialog } from "../src/features/playback/ProjectSettingsDialog";
import { BundleExportDialog } from "../src/features/transfer/BundleExportDialog";
import { BundleImportDialog } from "../src/features/transfer/BundleImportDialog";
import { TransferHost } from "../src/features/transfer/TransferHost";
import { transferDialogs } from "../src/features/transfer/store";
import { formatSize, importSummary, missingWarning, type ImportResultRow } from "../src/features/transfer/logic";
import { setTransport } from "../src/ipc/transport";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

// A promise the test settles.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const progress = (stage: string, percent: number) => ({ event: "progress", stage, percent });

describe("bundle texts", () => {
  it.each([
    [0, "0 MB"],
    [-5, "0 MB"],
    [999, "999 B"],
    [1500, "1.5 KB"],
    [3_400_000, "3.4 MB"],
    [12_000_000, "12 MB"],
    // Rounds up into the next step: no "10.0".
    [9_960_000, "10 MB"],
    [2_500_000_000_000_000, "2500 TB"],
  ])("%j bytes read as %j", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each<[string[], string]>([
    [["skipped"], "1 skipped"],
    [["imported", "error", "replaced", "imported", "weird"], "2 imported, 1 replaced, 2 failed"],
    [[], "Nothing to import"],
  ])("import statuses %j sum up as %j", (statuses, text) => {
    const rows: ImportResultRow[] = statuses.map((status, i) => ({ source_job_id: `s${i}`, job_id: `j${i}`, name: `P${i}`, status }));
    expect(importSummary(rows)).toBe(text);
  });

  it("names the first four missing source files and counts the rest", () => {
    expect(missingWarning([])).toBeNull();
    expect(missingWarning(["A", "B", "C", "D", "E", "F"])).toEqual({
      title: "6 source file(s) missing",
      text: "A, B, C, D and 2 more. These export without media.",
    });
  });
});

describe("bundle export dialog", () => {
  it("follows the preview, saves where asked, shows progress, cancels and then writes", async () => {
    const previews: ReturnType<typeof deferred<unknown>>[] = [];
    const exports: ReturnType<typeof deferred<unknown>>[] = [];
    const fake = fakeTransport((name) => {
      if (name === "preview_ostrel_export") {
        previews.push(deferred());
        return previews.at(-1)!.promise;
      }
      if (name === "plugin:dialog|save") return "/out/week.talvora";
      if (name === "export_ostrel_bundle") {
        exports.push(deferred());
        // The back end may report at once, before the dialog has drawn its exporting phase.
        if (exports.length === 1) fake.emit("transcription-event", progress("ostrel-export", 40));
        return exports.at(-1)!.promise;
      }
      return null;
    });
    setTransport(fake.transport);
    const onClose = vi.fn();
    render(<BundleExportDialog jobIds={["j1"]} onClose={onClose} />);
    // Named as the export menu's "Morvane bundle (.talvora)…" that opens it.
    expect(screen.getByRole("dialog", { name: "Export Morvane bundle" })).toBeTruthy();
    const line = screen.getByTestId("bundle-media-line");
    expect(line.textContent).toBe("Calculating…");
    // One job: no layout choice.
    expect(screen.queryByText("Bundle layout")).toBeNull();
    await act(async () =>
      previews[0].resolve({ media_count: 0, media_bytes: 0, missing_media: ["Gone talk"], suggested_file_name: "Week.talvora" }),
    );
    expect(line.textContent).toBe("No source files found.");
    expect(screen.getByRole("note").textContent).toContain("1 source file(s) missing");

    // Without media: "Calculating…" until the new preview arrives, which hides the warning.
    fireEvent.click(screen.getByRole("checkbox", { name: /Include source files/ }));
    expect(screen.queryByRole("note")).toBeNull();
    await waitFor(() => expect(previews).toHaveLength(2));
    expect(fake.calls.filter((c) => c.name === "preview_ostrel_export").map((c) => c.args)).toEqual([
      { request: { job_ids: ["j1"], include_media: true } },
      { request: { job_ids: ["j1"], include_media: false } },
    ]);
    await act(async () => previews[1].resolve({ media_count: 0, media_bytes: 0, missing_media: [], suggested_file_name: "Week.talvora" }));
    expect(line.textContent).toBe("Transcripts only, a few MB.");

    fireEvent.click(screen.getByRole("button", { name: "Choose location…" }));
    await waitFor(() => expect(exports).toHaveLength(1));
    expect(fake.calls.find((c) => c.name === "plugin:dialog|save")!.args).toEqual({
      options: { title: "Save Morvane bundle", defaultPath: "Week.talvora", filters: [{ name: "Talvora bundle", extensions: ["talvora", "morvane"] }] },
    });
    expect(fake.calls.find((c) => c.name === "export_ostrel_bundle")!.args).toEqual({
      request: { job_ids: ["j1"], destination: "/out/week.talvora", include_media: false, separate_files: false, replace_existing: true },
    });
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Writing bundle… 40%"));
    act(() => fake.emit("transcription-event", progress("ostrel-export", 45)));
    expect(screen.getByRole("status").textContent).toBe("Writing bundle… 45%");
    expect(screen.getByRole("button", { name: "Exporting…" })).toHaveProperty("disabled", true);
    // Escape does not dismiss a running export; Cancel asks the back end to stop it.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(fake.calls.some((c) => c.name === "cancel_bundle_transfer")).toBe(true));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => exports[0].reject("Export cancelled — no file was written."));
    expect(screen.getByRole("alert").textContent).toBe("Export cancelled — no file was written.");

    // Again, to the end.
    fireEvent.click(screen.getByRole("button", { name: "Choose location…" }));
    await waitFor(() => expect(exports).toHaveLength(2));
    await act(async () =>
      exports[1].resolve({ bundles: [{ path: "/out/week (2).talvora", bytes: 3_400_000, project_count: 1 }], warnings: ["Gone talk: no transcript yet"] }),
    );
    expect(screen.getByText("Wrote 1 bundle(s) · 3.4 MB")).toBeTruthy();
    // The whole path written, with the " (2)" the back end gave it.
    expect(screen.getByText("/out/week (2).talvora")).toBeTruthy();
    expect(screen.getByText("Gone talk: no transcript yet")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show in folder" }));
    await waitFor(() => expect(fake.calls.at(-1)).toEqual({ name: "plugin:opener|reveal_item_in_dir", args: { paths: "/out/week (2).talvora" } }));
  });

  it("offers one file per project for several jobs and asks for a folder; a cancelled picker does nothing", async () => {
    let folder: string | null = null;
    const fake = fakeTransport((name) => {
      if (name === "preview_ostrel_export") return { media_count: 2, media_bytes: 12_000_000, missing_media: [], suggested_file_name: "x.talvora" };
      if (name === "plugin:dialog|open") return folder;
      if (name === "export_ostrel_bundle") return { bundles: [], warnings: [] };
      return null;
    });
    setTransport(fake.transport);
    render(<BundleExportDialog jobIds={["a", "b"]} onClose={() => {}} />);
    await waitFor(() => expect(screen.getByTestId("bundle-media-line").textContent).toBe("2 source file(s) · about 12 MB"));
    fireEvent.click(screen.getByRole("radio", { name: "One file per project" }));
    fireEvent.click(screen.getByRole("button", { name: "Choose folder…" }));
    await waitFor(() => expect(fake.calls.filter((c) => c.name === "plugin:dialog|open")).toHaveLength(1));
    expect(fake.calls.some((c) => c.name === "export_ostrel_bundle")).toBe(false);
    folder = "/out";
    fireEvent.click(screen.getByRole("button", { name: "Choose folder…" }));
    await waitFor(() => expect(screen.getByText("Nothing was written.")).toBeTruthy());
    expect(fake.calls.find((c) => c.name === "plugin:dialog|open")!.args).toEqual({
      options: { title: "Choose a folder for the .talvora files", directory: true, multiple: false },
    });
    // A folder's files are never replaced.
    expect(fake.calls.find((c) => c.name === "export_ostrel_bundle")!.args).toMatchObject({
      request: { destination: "/out", separate_files: true, replace_existing: false },
    });
    expect(screen.queryByRole("button", { name: "Show in folder" })).toBeNull();
  });
});

const INSPECTION = {
  file_name: "week.talvora",
  bytes: 3_400_000,
  projects: [
    { job_id: "p1", name: "Interview 1", segment_count: 12, folder_path: ["Work", "2026"], has_media: true, media_bytes: 2_000_000, conflicts: true, existing_name: "Old interview" },
    { job_id: "p2", name: "Interview 2", segment_count: 1, folder_path: [], has_media: false, media_bytes: 0, conflicts: false, existing_name: null },
  ],
};

describe("bundle import dialog", () => {
  it("lists the projects, shows conflicts while a conflicting one is ticked, imports the ticked ones and sums up", async () => {
    const run = deferred<unknown>();
    const fake = fakeTransport((name) => {
      if (name === "inspect_ostrel_bundle") return INSPECTION;
      if (name === "import_ostrel_bundle") {
        fake.emit("transcription-event", progress("ostrel-import", 30));
        return run.promise;
      }
      return null;
    });
    setTransport(fake.transport);
    const onImported = vi.fn();
    render(<BundleImportDialog path="/in/week.talvora" targetFolder={{ id: "f1", name: "Clients" }} onClose={() => {}} onImported={onImported} />);
    const dialog = screen.getByRole("dialog", { name: "Import Morvane bundle" });
    expect(within(dialog).getByText("Reading bundle…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Import 0 project(s)" })).toHaveProperty("disabled", true);
    await screen.findByText("week.talvora · 2 project(s) · 3.4 MB");
    expect(screen.getByText("12 segment(s) · Work / 2026 · media 2.0 MB")).toBeTruthy();
    expect(screen.getByText("1 segment(s) · Unfiled · no media")).toBeTruthy();
    expect(screen.getByText("Already here as “Old interview”")).toBeTruthy();
    expect(screen.getByText("Copies 2.0 MB to this computer.")).toBeTruthy();
    expect(screen.getByText("Inside “Clients”.")).toBeTruthy();
    expect(screen.getByText(/1 of these have no media\. Add media later with/)).toBeTruthy();

    // The conflict block goes with its last ticked conflicting project.
    expect(screen.getByText("1 project(s) already in this library")).toBeTruthy();
    const first = screen.getByRole("checkbox", { name: /Interview 1/ });
    fireEvent.click(first);
    expect(screen.queryByText("1 project(s) already in this library")).toBeNull();
    expect(screen.getByText("Copies 0 MB to this computer.")).toBeTruthy();
    fireEvent.click(first);
    fireEvent.click(screen.getByRole("radio", { name: /Skip/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: /Recreate folders/ }));

    fireEvent.click(screen.getByRole("button", { name: "Import 2 project(s)" }));
    await waitFor(() => expect(fake.calls.some((c) => c.name === "import_ostrel_bundle")).toBe(true));
    expect(fake.calls.find((c) => c.name === "import_ostrel_bundle")!.args).toEqual({
      request: {
        path: "/in/week.talvora",
        job_ids: ["p1", "p2"],
        conflict_policy: "skip",
        target_folder_id: "f1",
        keep_folder_structure: false,
        include_media: true,
      },
    });
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Importing… 30%"));
    act(() => fake.emit("transcription-event", progress("ostrel-import", 55)));
    expect(screen.getByRole("status").textContent).toBe("Importing… 55%");
    expect(onImported).not.toHaveBeenCalled();
    await act(async () =>
      run.resolve({ results: [{ source_job_id: "p1", job_id: "p1", name: "Interview 1", status: "skipped", error: null }] }),
    );
    expect(screen.getByText("1 skipped")).toBeTruthy();
    expect(screen.getByText("Interview 1 — skipped")).toBeTruthy();
    expect(onImported).toHaveBeenCalledTimes(1);
  });

  it("keeps a running import when another bundle is opened, and opens that one after", async () => {
    const run = deferred<unknown>();
    const fake = fakeTransport((name, args) => {
      const path = (args as { request?: { path?: string } }).request?.path ?? "";
      if (name === "inspect_ostrel_bundle") return { ...INSPECTION, file_name: path.split("/").pop(), projects: [INSPECTION.projects[1]] };
      if (name === "import_ostrel_bundle") return run.promise;
      return null;
    });
    setTransport(fake.transport);
    render(<TransferHost targetFolder={null} onImported={() => {}} />);
    act(() => transferDialogs.openImport("/in/first.talvora"));
    await screen.findByText("first.talvora · 1 project(s) · 3.4 MB");
    fireEvent.click(screen.getByRole("button", { name: "Import 1 project(s)" }));
    await waitFor(() => expect(fake.calls.some((c) => c.name === "import_ostrel_bundle")).toBe(true));
    act(() => transferDialogs.openImport("/in/second.talvora"));
    await act(async () => {});
    // Still the first bundle, still importing.
    expect(screen.getByText("first.talvora · 1 project(s) · 3.4 MB")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Import 1 project(s)" })).toHaveProperty("disabled", true);
    expect(fake.calls.filter((c) => c.name === "inspect_ostrel_bundle")).toHaveLength(1);
    await act(async () => run.resolve({ results: [{ source_job_id: "p2", job_id: "j2", name: "Interview 2", status: "imported", error: null }] }));
    expect(screen.getByText("Interview 2 — imported")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await screen.findByText("second.talvora · 1 project(s) · 3.4 MB");
    act(() => transferDialogs.closeImport());
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows an unreadable bundle's error and keeps the dialog open", async () => {
    setTransport(fakeTransport((name) => (name === "inspect_ostrel_bundle" ? Promise.reject("x is not a readable bundle") : null)).transport);
    render(<BundleImportDialog path="/in/x.talvora" targetFolder={null} onClose={() => {}} onImported={() => {}} />);
    expect((await screen.findByRole("alert")).textContent).toBe("x is not a readable bundle");
    expect(screen.getByRole("button", { name: "Import 0 project(s)" })).toHaveProperty("disabled", true);
  });
});

describe("locate media dialog", () => {
  it("links the chosen file, copying by default, and shows a failure in place", async () => {
    const runs: ReturnType<typeof deferred<unknown>>[] = [];
    const fake = fakeTransport((name) => {
      if (name === "plugin:dialog|open") return "/moved/talk.wav";
      if (name === "relink_job_media") {
        runs.push(deferred());
        return runs.at(-1)!.promise;
      }
      return null;
    });
    setTransport(fake.transport);
    const onOpenChange = vi.fn();
    const onLinked = vi.fn();
    render(<LocateMediaDialog open onOpenChange={onOpenChange} jobId="j1" jobName="Talk" originalPath="/old/talk.wav" onLinked={onLinked} />);
    expect(screen.getByText("The source file was moved or deleted.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Link file" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Choose file…" }));
    await screen.findByRole("button", { name: "Choose a different file…" });
    expect(fake.calls[0].args).toMatchObject({ options: { title: "Locate the source file for “Talk”", multiple: false } });

    fireEvent.click(screen.getByRole("button", { name: "Link file" }));
    expect(await screen.findByRole("button", { name: "Copying…" })).toHaveProperty("disabled", true);
    await act(async () => runs[0].reject("can't read /moved/talk.wav"));
    expect(screen.getByRole("alert").textContent).toBe("can't read /moved/talk.wav");
    expect(onOpenChange).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("checkbox", { name: /Keep a copy in Morvane/ }));
    fireEvent.click(screen.getByRole("button", { name: "Link file" }));
    expect(await screen.findByRole("button", { name: "Linking…" })).toBeTruthy();
    await act(async () => runs[1].resolve({ path: "/moved/talk.wav", copied: false }));
    expect(fake.calls.filter((c) => c.name === "relink_job_media").map((c) => c.args)).toEqual([
      { request: { job_id: "j1", path: "/moved/talk.wav", copy_into_library: true } },
      { request: { job_id: "j1", path: "/moved/talk.wav", copy_into_library: false } },
    ]);
    expect(onLinked).toHaveBeenCalledTimes(1);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });
});
