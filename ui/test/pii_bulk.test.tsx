// The library's bulk "Find personal data": the offer first, then the run, its banner and error texts,
// and the progress card of the bulk stages.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { JobListItem } from "../src/features/jobs/api";
import { LibraryView, type LibraryHandlers } from "../src/features/library/LibraryView";
import { ProgressStore } from "../src/features/library/liveProgress";
import { NO_FILTERS } from "../src/features/library/logic";
import { bulkPiiActionLabel, bulkPiiBannerText, bulkPiiErrorText, nextBulkPiiProgress, type BulkPiiItem } from "../src/features/pii/bulk";
import { setTransport } from "../src/ipc/transport";
import { fakeTransport } from "./fake_transport";

const ok = (job_id: string, created: number): BulkPiiItem => ({ job_id, created, coded_entities: created, error: null });
const bad = (job_id: string): BulkPiiItem => ({ job_id, created: 0, coded_entities: 0, error: `no segments in ${job_id}` });

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe("bulk result texts", () => {
  it.each([
    [[ok("a", 1)], 1, "1 new code in 1 file. Open each file to review, then export."],
    [[ok("a", 3), ok("b", 2)], 5, "5 new codes in 2 files. Open each file to review, then export."],
    [[ok("a", 0), bad("b")], 0, "0 new codes in 2 files. 1 failed. Open each file to review, then export."],
  ])("%j gives the banner", (results, total, text) => {
    expect(bulkPiiBannerText({ results, total_created: total })).toBe(text);
  });

  it("names only the first three failures", () => {
    expect(bulkPiiErrorText({ results: [ok("a", 1)], total_created: 1 })).toBeNull();
    expect(bulkPiiErrorText({ results: [bad("a"), ok("b", 1), bad("c"), bad("d"), bad("e")], total_created: 1 })).toBe(
      "Find personal data: 4 job(s) failed: a: no segments in a; c: no segments in c; d: no segments in d",
    );
  });

  it("follows the bulk stages and ends on the final event", () => {
    let p = nextBulkPiiProgress(null, { event: "progress", stage: "transcribe", job_id: "a", percent: 10 });
    expect(p).toBeNull();
    p = nextBulkPiiProgress(p, { event: "progress", stage: "pii-detect", job_id: "a", percent: 0 });
    expect(p).toEqual({ stage: "pii-detect", percent: 0, jobId: "a" });
    p = nextBulkPiiProgress(p, { event: "progress", stage: "pii-detect", job_id: null, percent: 50 });
    expect(p).toEqual({ stage: "pii-detect", percent: 50, jobId: "a" });
    expect(nextBulkPiiProgress(p, { event: "progress", stage: "pii-detect", percent: 100 })).toBeNull();
    expect([bulkPiiActionLabel(true, true), bulkPiiActionLabel(false, true), bulkPiiActionLabel(false, false)]).toEqual([
      "Finding personal data…",
      "Find personal data",
      "Find personal data again",
    ]);
  });
});

const item = (id: string, scanned: number | null): JobListItem => ({
  job: { id, name: `Job ${id}`, status: "done", folder_id: null, source_kind: "audio", origin: "batch", original_path: `/r/${id}.wav`, created_at: 0, updated_at: 0, redaction_scanned_at: scanned } as unknown as JobListItem["job"],
  segment_count: 1,
  speaker_count: 0,
  redaction_count: 0,
  preview_text: null,
});

function view(all: JobListItem[], rows: unknown[], bulk: LibraryHandlers["bulkFindPersonalData"]) {
  const fake = fakeTransport((name) => (name === "list_models" ? rows : name === "get_free_space" ? { free_bytes: 1e12, free_human: "931.3 GB" } : null));
  setTransport(fake.transport);
  const noop = () => {};
  const handlers: LibraryHandlers = {
    open: noop, cancel: noop, retry: noop, transcribeAgain: noop, move: noop,
    renameJob: async () => true, deleteJob: async () => true, bulkDelete: async () => null, bulkRename: async () => null,
    renameFolder: async () => null, newSubfolder: noop, deleteFolder: noop, addFiles: noop, openAt: noop,
    bulkFindPersonalData: bulk,
  };
  render(<LibraryView selection={null} folders={[]} inSelection={all} shown={all} filters={NO_FILTERS} setFilters={noop} progress={new ProgressStore()} handlers={handlers} />);
  return fake;
}

const model = (id: string, state: string) => ({ spec: { id, label: id, size_bytes: 1000 }, status: { state } });

describe("bulk find personal data in the library", () => {
  it("asks the offer first and stops on Not now", async () => {
    const bulk = vi.fn(async () => "x");
    view([item("a", null)], [model("eu-pii-ner", "missing"), model("eu-pii-tokenizer", "missing")], bulk);
    fireEvent.click(screen.getByLabelText("Select all"));
    fireEvent.pointerDown(screen.getByTitle("Actions for the selection"), { button: 0, pointerType: "mouse" });
    fireEvent.click(await screen.findByText("Find personal data"));
    fireEvent.click(await screen.findByText("Not now"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bulk).not.toHaveBeenCalled();
  });

  it("runs on every selected job, shows the banner and the progress card", async () => {
    let finish: (text: string) => void = () => {};
    const bulk = vi.fn(() => new Promise<string>((r) => (finish = r)));
    const fake = view([item("a", 5), item("b", 7)], [model("eu-pii-ner", "ready"), model("eu-pii-tokenizer", "ready")], bulk);
    fireEvent.click(screen.getByLabelText("Select all"));
    fireEvent.pointerDown(screen.getByTitle("Actions for the selection"), { button: 0, pointerType: "mouse" });
    fireEvent.click(await screen.findByText("Find personal data again"));
    await waitFor(() => expect(bulk).toHaveBeenCalledWith(["a", "b"]));
    act(() => fake.emit("transcription-event", { event: "progress", stage: "pii-detect", job_id: "b", percent: 49.6 }));
    expect(screen.getByText(/Finding personal data \(Job b\) 50%/)).toBeTruthy();
    act(() => fake.emit("transcription-event", { event: "progress", stage: "pii-detect", percent: 100 }));
    expect(screen.queryByText(/Finding personal data \(/)).toBeNull();
    await act(async () => finish("3 new codes in 2 files. Open each file to review, then export."));
    expect(screen.getByTestId("bulk-pii-banner").textContent).toContain("3 new codes in 2 files.");
    fireEvent.click(screen.getByText("Dismiss"));
    expect(screen.queryByTestId("bulk-pii-banner")).toBeNull();
  });
});
