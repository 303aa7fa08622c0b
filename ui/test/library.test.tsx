// The library: what a folder selection and the filters keep, counts, paging, badges, and the view's
// selection that outlives filtering.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { JobListItem } from "../src/features/jobs/api";
import type { Folder } from "../src/features/library/api";
import { LibraryView, type LibraryHandlers } from "../src/features/library/LibraryView";
import { ProgressStore } from "../src/features/library/liveProgress";
import { prefStore } from "../src/prefs";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";
import {
  NO_FILTERS,
  UNFILED,
  applyFilters,
  countLine,
  folderCounts,
  inSelection,
  jobBadge,
  pageList,
  sortJobs,
  type Filters,
} from "../src/features/library/logic";

const folder = (id: string, parent: string | null, name = id): Folder => ({ id, name, parent_id: parent, created_at: 0, updated_at: 0 });
function item(id: string, folder_id: string | null, extra: Record<string, unknown> = {}, more: Partial<JobListItem> = {}): JobListItem {
  return {
    job: { id, name: `Job ${id}`, status: "done", folder_id, source_kind: "audio", origin: "batch", original_path: `/rec/${id}.wav`, pipeline_profile_json: null, created_at: 0, updated_at: 0, ...extra },
    segment_count: 1,
    speaker_count: 0,
    redaction_count: 0,
    preview_text: null,
    ...more,
  };
}

afterEach(cleanup);

// A cycle (loop1 <-> loop2) must not hang the walks.
const folders = [folder("clients", null, "Clients"), folder("acme", "clients", "Acme Corp"), folder("q3", "acme", "Q3"), folder("loop1", "loop2"), folder("loop2", "loop1")];
const items = [
  item("a", "clients"),
  item("b", "acme", { status: "error", name: "Kickoff call" }),
  item("c", "q3", { source_kind: "document", origin: "meeting" }),
  item("d", null, { status: "queued" }),
  item("e", "loop1"),
];

describe("folder selection, counts and filters", () => {
  it("counts a folder with everything below it and stops at cycles", () => {
    const c = folderCounts(items, folders);
    expect(c.all).toBe(5);
    expect(c.unfiled).toBe(1);
    expect(Object.fromEntries(c.byFolder)).toEqual({ clients: 3, acme: 2, q3: 1, loop1: 1, loop2: 1 });
  });

  it.each([
    [null, ["a", "b", "c", "d", "e"]],
    [UNFILED, ["d"]],
    ["acme", ["b", "c"]],
    ["missing", []],
  ])("selection %s keeps %j", (selection, ids) => {
    expect(inSelection(items, selection, folders).map((i) => i.job.id)).toEqual(ids);
  });

  it.each<[Partial<Filters>, string[]]>([
    [{ status: "error" }, ["b"]],
    [{ kind: "document" }, ["c"]],
    [{ origin: "meeting" }, ["c"]],
    // Every token must match, in the name, the path or the names of the job's folders.
    [{ text: "kickoff ACME" }, ["b"]],
    [{ text: "clients q3" }, ["c"]],
    [{ text: "rec/d" }, ["d"]],
    [{ text: "  " }, ["a", "b", "c", "d", "e"]],
  ])("filters %j keep %j", (f, ids) => {
    expect(applyFilters(items, { ...NO_FILTERS, ...f }, folders).map((i) => i.job.id)).toEqual(ids);
  });

  it.each([
    [0, 0, "Drop files here to add them."],
    [1, 1, "1 session"],
    [3, 3, "3 sessions"],
    [0, 4, "0 of 4 sessions"],
  ])("%i shown of %i reads %s", (shown, total, text) => {
    expect(countLine(shown, total)).toBe(text);
  });

  it("sorts missing durations last in descending order", () => {
    const list = [item("x", null, { duration_seconds: 5 }), item("y", null), item("z", null, { duration_seconds: 50 })];
    expect(sortJobs(list, "duration", "desc").map((i) => i.job.id)).toEqual(["z", "x", "y"]);
    expect(sortJobs(list, "duration", "asc").map((i) => i.job.id)).toEqual(["y", "x", "z"]);
  });
});

describe("paging and badges", () => {
  it.each<[number, number, (number | string)[]]>([
    [1, 5, [1, 2, 3, 4, 5]],
    [5, 8, [1, "…", 4, 5, 6, "…", 8]],
    [1, 8, [1, 2, "…", 8]],
    [3, 8, [1, 2, 3, 4, "…", 8]],
    [8, 8, [1, "…", 7, 8]],
  ])("page %i of %i lists %j", (current, total, list) => {
    expect(pageList(current, total)).toEqual(list);
  });

  it.each([
    [{ origin: "meeting" }, { text: "Meeting", title: "Meeting recording" }],
    [{ source_kind: "audio" }, null],
    [{ source_kind: "subtitle", source_format: "text/vtt" }, { text: "VTT", title: "Subtitle (VTT)" }],
    [{ source_kind: "subtitle", source_format: "application/x-weird" }, { text: "SUB", title: "Subtitle (SUB)" }],
    [{ source_kind: "document", source_format: "application/vnd.openxmlformats-officedocument.wordprocessingml.document" }, { text: "DOCX", title: "Document (DOCX)" }],
    [{ source_kind: "document" }, { text: "DOC", title: "Document (DOC)" }],
  ])("job %j carries badge %j", (extra, badge) => {
    expect(jobBadge(item("j", null, extra).job)).toEqual(badge);
  });
});

function handlers(): LibraryHandlers {
  const noop = () => {};
  return {
    open: vi.fn(),
    cancel: vi.fn(),
    retry: vi.fn(),
    transcribeAgain: vi.fn(),
    move: vi.fn(),
    renameJob: vi.fn(async () => true),
    deleteJob: vi.fn(async () => true),
    bulkDelete: vi.fn(async () => null),
    bulkRename: vi.fn(async () => null),
    renameFolder: vi.fn(async () => null),
    newSubfolder: noop,
    deleteFolder: noop,
    addFiles: noop,
    openAt: vi.fn(),
  };
}

function Harness({ all, h }: { all: JobListItem[]; h: LibraryHandlers }) {
  const [filters, setFilters] = useState(NO_FILTERS);
  return (
    <LibraryView
      selection={null}
      folders={[]}
      inSelection={all}
      shown={applyFilters(all, filters, [])}
      filters={filters}
      setFilters={setFilters}
      progress={new ProgressStore()}
      handlers={h}
    />
  );
}

describe("library view", () => {
  it("keeps hidden jobs selected when the filter narrows, and bulk actions act on them", async () => {
    const all = Array.from({ length: 12 }, (_, i) => item(`j${i}`, null, { name: i === 0 ? "alpha talk" : `beta ${i}` }));
    const h = handlers();
    render(<Harness all={all} h={h} />);
    expect(screen.getByTestId("job-count").textContent).toBe("12 sessions");
    // One page of ten rows; "Select all" covers the whole list.
    expect(screen.getAllByTestId("job-row")).toHaveLength(10);
    fireEvent.click(screen.getByLabelText("Select all"));
    expect(screen.getByText("12 selected")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Library search"), { target: { value: "alpha" } });
    expect(screen.getByTestId("job-count").textContent).toBe("1 of 12 sessions");
    expect(screen.getAllByTestId("job-row")).toHaveLength(1);
    fireEvent.click(screen.getByTitle("Delete selected"));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Delete 12 jobs?")).toBeTruthy();
    await act(async () => fireEvent.click(within(dialog).getByText("Delete 12")));
    expect(h.bulkDelete).toHaveBeenCalledWith(all.map((i) => i.job.id));
    expect(screen.queryByText(/selected$/)).toBeNull();
  });

  it("draws one page of ten rows out of ten thousand jobs, newest first", () => {
    const all = Array.from({ length: 10_000 }, (_, i) => item(`j${i}`, null, { name: `Call ${i}`, created_at: i }));
    render(<LibraryView selection={null} folders={[]} inSelection={all} shown={all} filters={NO_FILTERS} setFilters={() => {}} progress={new ProgressStore()} handlers={handlers()} />);
    const rows = screen.getAllByTestId("job-row");
    expect(rows.map((r) => r.dataset.jobId)).toEqual(Array.from({ length: 10 }, (_, i) => `j${9999 - i}`));
    fireEvent.click(screen.getByText("1000"));
    expect(screen.getAllByTestId("job-row")[9].dataset.jobId).toBe("j0");
    expect((screen.getByLabelText("Go to next page") as HTMLButtonElement).disabled).toBe(true);
  });

  it("moves a running row's progress without drawing the library again, and shows status and cancelling as text", () => {
    const store = new ProgressStore();
    let draws = 0;
    function Counted({ all }: { all: JobListItem[] }) {
      draws++;
      return <LibraryView selection={null} folders={[]} inSelection={all} shown={all} filters={NO_FILTERS} setFilters={() => {}} progress={store} handlers={handlers()} />;
    }
    const all = [item("run", null, { status: "running", name: "Running one" }, { segment_count: 0 }), item("fin", null, { name: "Finished one" })];
    render(<Counted all={all} />);
    const statusOf = (id: string) => within(screen.getAllByTestId("job-row").find((r) => r.dataset.jobId === id)!).getByTestId("job-status").textContent;
    expect(statusOf("fin")).toBe("✓Done");
    expect(statusOf("run")).toBe("↻Transcribing…");
    const before = draws;
    act(() => {
      for (let p = 1; p <= 50; p++) store.apply({ event: "progress", job_id: "run", stage: "transcribe", percent: p });
      store.apply({ event: "progress", job_id: "other", stage: "transcribe", percent: 3 });
    });
    expect(screen.getByRole("progressbar", { name: "Progress of Running one" }).getAttribute("aria-valuenow")).toBe("50");
    expect(draws).toBe(before);

    act(() => store.markCancelling("run"));
    expect(statusOf("run")).toBe("×Cancelling…");
    expect(screen.getByText("Cancelling…", { selector: ".stage" })).toBeTruthy();
    // The last progress of the stopping run does not hide that it is being cancelled.
    act(() => store.apply({ event: "progress", job_id: "run", stage: "transcribe", percent: 51 }));
    expect(statusOf("run")).toBe("×Cancelling…");
    act(() => store.apply({ event: "cancelled", job_id: "run" }));
    expect(statusOf("run")).toBe("↻Transcribing…"); // until the list says the job stopped
    expect(draws).toBe(before);
  });

  it("says when a filter matches nothing, and opens only openable rows", () => {
    const all = [item("done1", null, { name: "Done one" }), item("queued1", null, { status: "queued", name: "Waiting" }, { segment_count: 0 })];
    const h = handlers();
    const { rerender } = render(
      <LibraryView selection={null} folders={[]} inSelection={all} shown={all} filters={NO_FILTERS} setFilters={() => {}} progress={new ProgressStore()} handlers={h} />,
    );
    fireEvent.click(screen.getByText("Waiting"));
    expect(h.open).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("Done one"));
    expect(h.open).toHaveBeenCalledWith("done1");
    rerender(
      <LibraryView selection={null} folders={[]} inSelection={all} shown={[]} filters={{ ...NO_FILTERS, text: "zzz" }} setFilters={() => {}} progress={new ProgressStore()} handlers={h} />,
    );
    expect(screen.getByTestId("job-count").textContent).toBe("0 of 2 sessions");
    expect(screen.getByText("No sessions match your search.")).toBeTruthy();
  });

  it("does not say that nothing matched while a content search shows its hits for the same text", async () => {
    const hit = { job_id: "done1", job_name: "Done one", segment_id: 7, start_seconds: 12, text: "the budget for next year", score: 0.03, fts_rank: 1, speaker: null, folder_name: null };
    setTransport(fakeTransport((name) => (name === "library_search" ? [hit] : name === "list_models" ? [] : null)).transport);
    prefStore().setSearchInTranscriptContent(true);
    try {
      const all = [item("done1", null, { name: "Done one" })];
      function Searching() {
        const [filters, setFilters] = useState(NO_FILTERS);
        return (
          <QueryClientProvider client={createQueryClient()}>
            <LibraryView selection={null} folders={[]} inSelection={all} shown={applyFilters(all, filters, [])} filters={filters} setFilters={setFilters} progress={new ProgressStore()} handlers={handlers()} />
          </QueryClientProvider>
        );
      }
      render(<Searching />);
      const field = screen.getByLabelText("Library search");
      fireEvent.change(field, { target: { value: "budget" } });
      fireEvent.keyDown(field, { key: "Enter" });
      expect(await screen.findByText("the budget for next year")).toBeTruthy();
      expect(screen.getByTestId("job-count").textContent).toBe("0 of 1 session");
      expect(screen.queryByText("No sessions match your search.")).toBeNull();
    } finally {
      prefStore().setSearchInTranscriptContent(false);
    }
  });
});
