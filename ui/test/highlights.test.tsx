// Highlights in the transcript: the pieces the text is drawn in, the panel's snippets and groups,
// and making, recolouring and deleting highlights against a fake back end.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { TranscriptView } from "../src/features/editing/TranscriptView";
import { highlightGroups, highlightSnippet, selectedParts, textPieces, type Highlight } from "../src/features/editing/transcript";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
  window.getSelection()?.removeAllRanges();
});

const hl = (id: number, start: number, end: number, color = "#fef08a", segment_id = 1): Highlight => ({ id, segment_id, start_char: start, end_char: end, color, note: null });

describe("highlight arithmetic", () => {
  const forty = "a".repeat(40);
  it.each([
    [forty, forty],
    [`${forty}b`, `${"a".repeat(39)}…`],
    ["  two\n\tlines  here ", "two lines here"],
    ["   ", "empty"],
    // The 39th character is the first half of a surrogate pair: the cut keeps the pair whole.
    [`${"a".repeat(38)}😀${"b".repeat(5)}`, `${"a".repeat(38)}…`],
    [`${"a".repeat(30)}         ${"b".repeat(10)}`, `${"a".repeat(30)} ${"b".repeat(8)}…`],
  ])("snippet of %j is %j", (text, snippet) => {
    expect(highlightSnippet(text)).toBe(snippet);
  });

  it("draws the text in pieces at word and highlight edges, the later highlight over the earlier", () => {
    const words = [
      { word: " ask", start: 1, end: 2 },
      { word: " not", start: 2, end: 3 },
    ];
    const pieces = textPieces("ask not, ever", words, [hl(1, 2, 9, "#bbf7d0"), hl(2, 5, 7, "#fecdd3")]);
    expect(pieces.map((p) => [p.start, p.text, p.word?.start ?? null, p.color])).toEqual([
      [0, "as", 1, null],
      [2, "k", 1, "#bbf7d0"],
      [3, " ", null, "#bbf7d0"],
      [4, "n", 2, "#bbf7d0"],
      [5, "ot", 2, "#fecdd3"],
      [7, ", ", null, "#bbf7d0"],
      [9, "ever", null, null],
    ]);
  });

  it("splits a selection over three paragraphs into one part each, skipping empty and unsaved ones", () => {
    const paras = [
      { id: 1, length: 10 },
      { id: -5, length: 8 },
      { id: 2, length: 6 },
      { id: 3, length: 12 },
    ];
    expect(selectedParts(paras, { index: 3, offset: 4 }, { index: 0, offset: 7 })).toEqual([
      { segmentId: 1, start: 7, end: 10 },
      { segmentId: 2, start: 0, end: 6 },
      { segmentId: 3, start: 0, end: 4 },
    ]);
    expect(selectedParts(paras, { index: 0, offset: 10 }, { index: 2, offset: 0 })).toEqual([]);
  });

  it("groups by colour in palette order, unknown colours last", () => {
    const groups = highlightGroups([hl(1, 0, 1, "#123456"), hl(2, 0, 1, "#bae6fd"), hl(3, 0, 1, "#fef08a"), hl(4, 0, 1, "#bae6fd")]);
    expect(groups.map(([c, items]) => [c, items.map((h) => h.id)])).toEqual([
      ["#fef08a", [3]],
      ["#bae6fd", [2, 4]],
      ["#123456", [1]],
    ]);
  });
});

const job = { id: "j1", name: "Talk", status: "done", folder_id: null, source_kind: "audio", origin: "batch", original_path: "/t.wav", pipeline_profile_json: null };
const segments = [
  { id: 1, speaker_key: "S", start_seconds: 0, end_seconds: 2, text: "first part", words_json: "[]" },
  { id: 2, speaker_key: "S", start_seconds: 2, end_seconds: 4, text: "middle", words_json: "[]" },
  { id: 3, speaker_key: "S", start_seconds: 4, end_seconds: 6, text: "last words", words_json: JSON.stringify([{ word: "last", start: 4.5, end: 5 }]) },
];

function renderView(answer: (name: string, args: Record<string, unknown>) => unknown) {
  const fake = fakeTransport(answer);
  setTransport(fake.transport);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />
    </QueryClientProvider>,
  );
  return fake;
}

describe("highlights in the transcript view", () => {
  it("Control-H over three paragraphs makes one yellow highlight each, with the stored ids", async () => {
    let next = 100;
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "add_highlight") return { id: next++ };
      return null;
    });
    await screen.findByText("middle");
    const text = (id: number) => document.querySelector(`article[data-segment-id="${id}"] .paragraph-text [data-slate-string]`)!.firstChild!;
    window.getSelection()!.setBaseAndExtent(text(1), 6, text(3), 2);
    await act(async () => fireEvent.keyDown(document, { key: "h", ctrlKey: true }));
    const adds = fake.calls.filter((c) => c.name === "add_highlight").map((c) => (c.args as { request: Record<string, unknown> }).request);
    expect(adds).toEqual([
      { job_id: "j1", segment_id: 1, start_char: 6, end_char: 10, color: "#fef08a", note: null },
      { job_id: "j1", segment_id: 2, start_char: 0, end_char: 6, color: "#fef08a", note: null },
      { job_id: "j1", segment_id: 3, start_char: 0, end_char: 2, color: "#fef08a", note: null },
    ]);
    const panel = await screen.findByRole("complementary", { name: "Highlights" });
    expect(within(panel).getByText("part")).toBeTruthy();
    // The third starts inside the word "last": its time is that word's start.
    expect(within(panel).getByText("0:04")).toBeTruthy();
    expect(document.querySelectorAll(".hl")).toHaveLength(3);
  });

  it("Control-H over a whole paragraph selected as an element takes all of its text", async () => {
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "add_highlight") return { id: 5 };
      return null;
    });
    await screen.findByText("middle");
    const range = document.createRange();
    range.selectNodeContents(document.querySelector('article[data-segment-id="3"] .paragraph-text')!);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    await act(async () => fireEvent.keyDown(document, { key: "h", ctrlKey: true }));
    const adds = fake.calls.filter((c) => c.name === "add_highlight").map((c) => (c.args as { request: Record<string, unknown> }).request);
    expect(adds).toEqual([{ job_id: "j1", segment_id: 3, start_char: 0, end_char: 10, color: "#fef08a", note: null }]);
  });

  it("a highlight deleted before it was stored is deleted on the back end once it is", async () => {
    let store: (() => void) | null = null;
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "add_highlight") return new Promise((resolve) => (store = () => resolve({ id: 31 })));
      return null;
    });
    await screen.findByText("middle");
    const text = document.querySelector('article[data-segment-id="2"] .paragraph-text [data-slate-string]')!.firstChild!;
    window.getSelection()!.setBaseAndExtent(text, 0, text, 6);
    await act(async () => fireEvent.keyDown(document, { key: "h", ctrlKey: true }));
    await vi.waitFor(() => expect(store).not.toBeNull());
    const panel = await screen.findByRole("complementary", { name: "Highlights" });
    await act(async () => fireEvent.click(within(panel).getByLabelText("Delete highlight")));
    expect(document.querySelectorAll(".hl")).toHaveLength(0);
    await act(async () => store!());
    await vi.waitFor(() => expect(fake.calls.find((c) => c.name === "delete_highlight")?.args).toEqual({ request: { highlight_id: 31, job_id: "j1" } }));
    expect(document.querySelectorAll(".hl")).toHaveLength(0);
  });

  it("puts a highlight back when deleting it fails, and shows a new colour at once", async () => {
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [{ ...hl(7, 0, 5), job_id: "j1", created_at: 1 }] };
      if (name === "delete_highlight") throw "delete_highlight: database is locked";
      return null;
    });
    const panel = await screen.findByRole("complementary", { name: "Highlights" });
    fireEvent.click(within(panel).getByLabelText("Change highlight color"));
    await act(async () => fireEvent.click(await screen.findByLabelText("Set color Violet")));
    expect(fake.calls.find((c) => c.name === "update_highlight_color")?.args).toEqual({ request: { highlight_id: 7, job_id: "j1", color: "#ddd6fe" } });
    // The panel shows the new colour once the change has gone through.
    expect(await within(panel).findByText("Violet")).toBeTruthy();
    await act(async () => fireEvent.click(within(panel).getByLabelText("Delete highlight")));
    expect(fake.calls.some((c) => c.name === "delete_highlight")).toBe(true);
    // Put back after the failure: the panel lists it again.
    await vi.waitFor(() => expect(within(screen.getByRole("complementary", { name: "Highlights" })).getByText("first")).toBeTruthy());
  });
});
