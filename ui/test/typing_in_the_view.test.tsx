// Typing in the transcript view. A highlight over text typed a moment ago: the typed text's save
// reaches the back end before the highlight, and a highlight the back end refuses goes from the view
// with a message saying why. The search index: an edited transcript is re-indexed every minute
// while it is open and once more after its last save when it closes; an unedited one is left alone.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

// The editor takes typing from native beforeinput events where the browser offers target ranges
// and tells editable elements apart; this document gets both, so a test can type at an exact place.
vi.hoisted(() => {
  (globalThis.InputEvent.prototype as unknown as { getTargetRanges(): unknown[] }).getTargetRanges = function (this: {
    targetRanges?: unknown[];
  }) {
    return this.targetRanges ?? [];
  };
  Object.defineProperty(HTMLElement.prototype, "isContentEditable", {
    configurable: true,
    get(this: HTMLElement) {
      const owner = this.closest("[contenteditable]");
      return owner !== null && owner.getAttribute("contenteditable") !== "false";
    },
  });
});

import { TranscriptView } from "../src/features/editing/TranscriptView";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  vi.useRealTimers();
  cleanup();
  setTransport(null);
  window.getSelection()?.removeAllRanges();
});

const job = { id: "j1", name: "Talk", status: "done", folder_id: null, source_kind: "audio", origin: "batch", original_path: "/t.wav", pipeline_profile_json: null };
const segments = [{ id: 1, speaker_key: "S", start_seconds: 0, end_seconds: 2, text: "first part", words_json: "[]", edit_version: 0 }];

const paragraphText = () => document.querySelector('article[data-segment-id="1"] .paragraph-text')!;
const textNode = () => paragraphText().querySelector("[data-slate-string]")!.firstChild as Text;

// Types `data` at `offset` of the first paragraph, as the browser reports typing.
function typeAt(offset: number, data: string) {
  const node = textNode();
  const event = new InputEvent("beforeinput", { inputType: "insertText", data, bubbles: true, cancelable: true });
  (event as unknown as { targetRanges: unknown[] }).targetRanges = [
    { startContainer: node, startOffset: offset, endContainer: node, endOffset: offset, collapsed: true },
  ];
  node.parentElement!.dispatchEvent(event);
}

function renderView(answer: (name: string, args: Record<string, unknown>) => unknown) {
  const fake = fakeTransport(answer);
  setTransport(fake.transport);
  const view = render(
    <QueryClientProvider client={createQueryClient()}>
      <TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />
    </QueryClientProvider>,
  );
  return { ...fake, unmount: view.unmount };
}

describe("a highlight on just-typed text", () => {
  it("waits for the typed text's save, then is stored over it", async () => {
    // Every save is held until released. On a busy machine the save's pause may pass before the
    // highlight is made, and the highlight then waits for that save and one more of the same text.
    let released = false;
    const held: (() => void)[] = [];
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "update_segment") {
        if (released) return { edit_version: 2 };
        return new Promise((resolve) => held.push(() => resolve({ edit_version: 1 })));
      }
      if (name === "add_highlight") return { id: 40 };
      return null;
    });
    await screen.findByText("first part");
    await act(async () => typeAt(10, " added"));
    expect(paragraphText().textContent).toBe("first part added");
    // Highlight the typed words at once, before the save's pause has passed.
    window.getSelection()!.setBaseAndExtent(textNode(), 11, textNode(), 16);
    await act(async () => fireEvent.keyDown(document, { key: "h", ctrlKey: true }));
    await vi.waitFor(() => expect(fake.calls.map((c) => c.name)).toContain("update_segment"));
    expect(fake.calls.map((c) => c.name)).not.toContain("add_highlight");
    await act(async () => {
      released = true;
      for (const release of held.splice(0)) release();
    });
    await vi.waitFor(() => expect(fake.calls.map((c) => c.name)).toContain("add_highlight"));
    const names = fake.calls.map((c) => c.name).filter((n) => n === "update_segment" || n === "add_highlight");
    expect(names.at(-1)).toBe("add_highlight");
    expect(names.filter((n) => n === "add_highlight")).toHaveLength(1);
    const saves = fake.calls.filter((c) => c.name === "update_segment").map((c) => (c.args as { request: { text: string } }).request.text);
    expect(new Set(saves)).toEqual(new Set(["first part added"]));
    const add = fake.calls.find((c) => c.name === "add_highlight")!.args as { request: Record<string, unknown> };
    expect(add.request).toMatchObject({ segment_id: 1, start_char: 11, end_char: 16 });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows why the back end refused it and takes it from the view", async () => {
    renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "add_highlight") throw "add_highlight: A highlight cannot run past the end of its segment's text (10 characters, end_char 16).";
      return null;
    });
    await screen.findByText("first part");
    window.getSelection()!.setBaseAndExtent(textNode(), 6, textNode(), 10);
    await act(async () => fireEvent.keyDown(document, { key: "h", ctrlKey: true }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Couldn't add the highlight:");
    expect(alert.textContent).toContain("cannot run past the end of its segment's text");
    await vi.waitFor(() => expect(document.querySelectorAll(".hl")).toHaveLength(0));
  });
});

describe("Control-Z after typing and highlighting", () => {
  const undoKey = () => fireEvent.keyDown(paragraphText(), { key: "z", code: "KeyZ", keyCode: 90, which: 90, ctrlKey: true });

  it("takes back the newest first: the highlight made after the typing, then the typing; a deleted one comes back", async () => {
    let nextId = 40;
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "update_segment") return { edit_version: 1 };
      if (name === "add_highlight") return { id: nextId++ };
      return null;
    });
    await screen.findByText("first part");
    await act(async () => typeAt(10, " added"));
    window.getSelection()!.setBaseAndExtent(textNode(), 11, textNode(), 16);
    await act(async () => fireEvent.keyDown(document, { key: "h", ctrlKey: true }));
    await vi.waitFor(() => expect(fake.calls.map((c) => c.name)).toContain("add_highlight"));
    await vi.waitFor(() => expect(document.querySelectorAll(".hl")).not.toHaveLength(0));

    await act(async () => undoKey());
    await vi.waitFor(() => expect(fake.calls.find((c) => c.name === "delete_highlight")?.args).toEqual({ request: { highlight_id: 40, job_id: "j1" } }));
    expect(document.querySelectorAll(".hl")).toHaveLength(0);
    expect(paragraphText().textContent).toBe("first part added");

    await act(async () => undoKey());
    expect(paragraphText().textContent).toBe("first part");

    // A deletion is taken back too: the highlight is made again as it was.
    window.getSelection()!.setBaseAndExtent(textNode(), 0, textNode(), 5);
    await act(async () => fireEvent.keyDown(document, { key: "h", ctrlKey: true }));
    await vi.waitFor(() => expect(fake.calls.filter((c) => c.name === "add_highlight")).toHaveLength(2));
    await act(async () => fireEvent.click(await screen.findByLabelText("Delete highlight")));
    await vi.waitFor(() => expect(fake.calls.filter((c) => c.name === "delete_highlight")).toHaveLength(2));
    expect(document.querySelectorAll(".hl")).toHaveLength(0);
    await act(async () => undoKey());
    expect(paragraphText().textContent).toBe("first part");
    await vi.waitFor(() => expect(fake.calls.filter((c) => c.name === "add_highlight")).toHaveLength(3));
    await vi.waitFor(() => expect(document.querySelectorAll(".hl")).not.toHaveLength(0));
    expect(fake.calls.filter((c) => c.name === "add_highlight").at(-1)!.args).toMatchObject({
      request: { segment_id: 1, start_char: 0, end_char: 5, color: "#fef08a", note: null },
    });
  });
});

describe("the search index of an open transcript", () => {
  const answer = (name: string) => {
    if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
    if (name === "update_segment") return { edit_version: 1 };
    return null;
  };
  const sweeps = (fake: { calls: { name: string; args: unknown }[] }) => fake.calls.filter((c) => c.name === "index_job_dirty");

  it("is swept every minute while edits come in, and not without them", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const fake = renderView(answer);
    await screen.findByText("first part");
    act(() => vi.advanceTimersByTime(60_000));
    expect(sweeps(fake)).toHaveLength(0);
    await act(async () => typeAt(10, " added"));
    await vi.waitFor(() => expect(fake.calls.map((c) => c.name)).toContain("update_segment"));
    await act(async () => vi.advanceTimersByTime(60_000));
    await vi.waitFor(() => expect(sweeps(fake)).toHaveLength(1));
    expect(sweeps(fake)[0].args).toEqual({ jobId: "j1" });
    // Nothing edited since: the next minute passes without a sweep.
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(sweeps(fake)).toHaveLength(1);
  });

  it("is swept once after the last save when it closes", async () => {
    const fake = renderView(answer);
    await screen.findByText("first part");
    await act(async () => typeAt(10, " added"));
    // Closed before the save's pause has passed: the save goes first, then the sweep.
    await act(async () => fake.unmount());
    await vi.waitFor(() => expect(sweeps(fake)).toHaveLength(1));
    const names = fake.calls.map((c) => c.name).filter((n) => n === "update_segment" || n === "index_job_dirty");
    expect(names).toEqual(["update_segment", "index_job_dirty"]);
  });
});
