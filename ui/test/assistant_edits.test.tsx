// Assistant corrections in the transcript view against a fake back end: where each edit is placed
// in its paragraph, the marks and their tail labels, the banner's texts and bulk decisions ("Keep
// applied" keeps only the applied ones), the popover's decisions, stale edits, and nothing at all
// while a translation is shown.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { TranscriptView } from "../src/features/editing/TranscriptView";
import { bannerText, documentOrder, editPopoverPlace, locateEdits, openBySegment, type AssistantEdit } from "../src/features/assistant/edits";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

let nextId = 1;
const edit = (fields: Partial<AssistantEdit>): AssistantEdit => ({
  id: nextId++,
  segment_id: 1,
  word_start: 0,
  old_text: "",
  new_text: "",
  class: "sub_high",
  reason: null,
  audio_check: null,
  status: "pending",
  client: "claude-code",
  ...fields,
});

describe("placing edits", () => {
  const text = "the cat and the dog saw the cat";
  const placed = (edits: AssistantEdit[]) => locateEdits(text, edits).map((l) => [l.edit.id, text.slice(l.start, l.end), l.start]);

  it("puts two edits of the same word on the occurrences nearest their positions", () => {
    const a = edit({ old_text: "the", new_text: "a", word_start: 7 });
    const b = edit({ old_text: "the", new_text: "a", word_start: 2 });
    expect(placed([a, b])).toEqual([
      [a.id, "the", 24],
      [b.id, "the", 12],
    ]);
  });

  it("takes the earlier candidate on a tie, and leaves out an edit whose only place is taken", () => {
    const tie = edit({ old_text: "the", word_start: 1 });
    expect(locateEdits("the a the", [tie]).map((l) => l.start)).toEqual([0]);
    const first = edit({ old_text: "the cat", word_start: 0 });
    const second = edit({ old_text: "cat and", word_start: 1 });
    expect(placed([first, second])).toEqual([[first.id, "the cat", 0]]);
  });

  it("reads an applied edit by its new words and a pending one by its old ones; gone or empty words are not placed", () => {
    const applied = edit({ status: "applied", old_text: "cap", new_text: "cat", word_start: 1 });
    const handChanged = edit({ old_text: "kat", new_text: "cat" });
    const empty = edit({ old_text: "", new_text: "the" });
    const tooLong = edit({ old_text: `${text} more` });
    expect(placed([applied, handChanged, empty, tooLong])).toEqual([[applied.id, "cat", 4]]);
  });

  it("walks the placed open edits in document order for Next: paragraph, then offset", () => {
    const late = edit({ segment_id: 1, old_text: "dog", word_start: 4 });
    const early = edit({ segment_id: 1, old_text: "cat", word_start: 1 });
    const second = edit({ segment_id: 2, old_text: "sun" });
    const done = edit({ segment_id: 2, old_text: "up", status: "undone" });
    const order = documentOrder(
      [
        { id: 1, text },
        { id: 2, text: "the sun is up" },
      ],
      openBySegment([second, late, done, early]),
    );
    expect(order.map((o) => o.id)).toEqual([early.id, late.id, second.id]);
  });

  it("sums up the open edits for the banner", () => {
    expect(bannerText([edit({ status: "applied" }), edit({}), edit({}), edit({ status: "undone" })])?.text).toBe("Claude: 1 change applied · 2 to review");
    expect(bannerText([edit({ status: "applied", client: "codex-mcp-client" }), edit({ status: "applied" })])?.text).toBe(
      "ChatGPT or Codex: 2 changes applied",
    );
    expect(bannerText([edit({ status: "stale" })])).toBeNull();
  });

  it.each([
    // Fits under the mark.
    [{ left: 100, top: 100, bottom: 120 }, 80, { left: 100, top: 126 }],
    // Too low: above it, never above 8 px; the left edge kept in the window.
    [{ left: 900, top: 700, bottom: 720 }, 80, { left: 724, top: 614 }],
    [{ left: -20, top: 40, bottom: 760 }, 80, { left: 8, top: 8 }],
  ])("places the popover for the mark %j", (mark, height, place) => {
    expect(editPopoverPlace(mark, height, { width: 1024, height: 768 })).toEqual(place);
  });

  it("opens above a mark on the last line rather than under the player bar", () => {
    // The window has room under the mark; the player bar from 700 px down does not.
    expect(editPopoverPlace({ left: 100, top: 640, bottom: 660 }, 80, { width: 1024, height: 768 }, 700)).toEqual({ left: 100, top: 554 });
  });
});

const job = { id: "j1", name: "Talk", status: "done", folder_id: null, source_kind: "audio", origin: "batch", original_path: "/t.wav", pipeline_profile_json: null, language: "en" };
const detail = (texts: string[]) => ({
  job,
  speakers: [{ job_id: "j1", speaker_key: "S0", display_name: "Ann", color: null }],
  segments: texts.map((text, i) => ({ id: i + 1, speaker_key: "S0", start_seconds: i * 4, end_seconds: i * 4 + 4, text, words_json: "[]", edit_version: 0 })),
  highlights: [],
  available_languages: ["de"],
});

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

const marks = (kind: string) => [...document.querySelectorAll(`.assistant-${kind}`)].map((el) => el.textContent);

describe("edits in the transcript view", () => {
  it("marks the open edits, resolves one from its popover and keeps only the applied ones in bulk", async () => {
    const removal = edit({ old_text: "really", new_text: "", class: "deletion", reason: "deletion", word_start: 2 });
    const swap = edit({ status: "applied", old_text: "teh", new_text: "the", class: "glossary", audio_check: "new", word_start: 0 });
    const pending = edit({ old_text: "six", new_text: "6", class: "format", reason: "number", segment_id: 2 });
    let edits = [removal, swap, pending];
    const fake = renderView((name, args) => {
      if (name === "get_job") return detail(["the dog really ran", "at six sharp"]);
      if (name === "list_assistant_edits") return edits;
      if (name === "resolve_assistant_edit") {
        edits = edits.map((e) => (e.id === args.id ? { ...e, status: "rejected" } : e));
        return "ok";
      }
      if (name === "resolve_all_assistant_edits") {
        edits = edits.map((e) => (e.status === "applied" ? { ...e, status: "kept" } : e));
        return { stale: 0 };
      }
      return null;
    });
    await vi.waitFor(() => expect(marks("pending")).toEqual(["really→ ∅", "six→ 6"]));
    expect(marks("applied")).toEqual(["the"]);
    const banner = screen.getByRole("region", { name: "Claude's corrections" });
    expect(within(banner).getByText("Claude: 1 change applied · 2 to review")).toBeTruthy();

    fireEvent.click(document.querySelector(".assistant-pending")!);
    const popover = await screen.findByRole("dialog", { name: "Claude's suggestion" });
    expect(within(popover).getByText("Claude suggests · Removes words")).toBeTruthy();
    expect(within(popover).getByText("(remove these words)")).toBeTruthy();
    expect(within(popover).getByText("Removed words always wait for you.")).toBeTruthy();
    await act(async () => fireEvent.click(within(popover).getByRole("button", { name: "Reject" })));
    expect(fake.calls.filter((c) => c.name === "resolve_assistant_edit").map((c) => c.args)).toEqual([{ id: removal.id, action: "reject" }]);
    await vi.waitFor(() => expect(marks("pending")).toEqual(["six→ 6"]));
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(document.querySelector(".assistant-applied")!);
    const change = await screen.findByRole("dialog", { name: "Claude's change" });
    expect(within(change).getByText("Applied on its own: Morvane heard these words when it listened again.")).toBeTruthy();
    fireEvent.keyDown(change, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    await act(async () => fireEvent.click(within(banner).getByRole("button", { name: "Keep applied" })));
    expect(fake.calls.filter((c) => c.name === "resolve_all_assistant_edits").map((c) => c.args)).toEqual([{ jobId: "j1", action: "keep" }]);
    await vi.waitFor(() => expect(marks("applied")).toEqual([]));
    expect(marks("pending")).toEqual(["six→ 6"]);
    expect(screen.getByText("Claude: 1 to review")).toBeTruthy();
  });

  it("says when a change's words are gone, after a single or a bulk decision", async () => {
    const gone = edit({ old_text: "kat", new_text: "cat" });
    const fake = renderView((name) => {
      if (name === "get_job") return detail(["the cat sat"]);
      if (name === "list_assistant_edits") return [gone];
      if (name === "resolve_all_assistant_edits") return { stale: 1 };
      return null;
    });
    const banner = await screen.findByRole("region", { name: "Claude's corrections" });
    // The old words were changed by hand: no mark.
    expect(marks("pending")).toEqual([]);
    await act(async () => fireEvent.click(within(banner).getByRole("button", { name: "Accept all" })));
    expect(within(banner).getByRole("alert").textContent).toBe("That change's words are no longer in the transcript, so it was set aside.");
    // The edits and the editor data are asked for again.
    expect(fake.calls.filter((c) => c.name === "list_assistant_edits").length).toBeGreaterThan(1);
    expect(fake.calls.filter((c) => c.name === "get_job").length).toBeGreaterThan(1);
  });

  it("shows no marks, banner or popover while a translation is shown", async () => {
    renderView((name) => {
      if (name === "get_job") return detail(["the cat sat"]);
      if (name === "list_assistant_edits") return [edit({ old_text: "cat", new_text: "dog", word_start: 1 })];
      if (name === "list_translations") return [{ segment_id: 1, target_lang: "de", text: "die cat sass", edited: false }];
      return null;
    });
    await vi.waitFor(() => expect(marks("pending")).toEqual(["cat→ dog"]));
    await act(async () => fireEvent.keyDown(screen.getByRole("button", { name: "Actions" }), { key: "Enter" }));
    const language = within(await screen.findByRole("menu")).getByRole("menuitem", { name: "Language · English" });
    await act(async () => fireEvent.keyDown(language, { key: "ArrowRight" }));
    const sub = (await screen.findAllByRole("menu")).at(-1)!;
    await act(async () => fireEvent.click(within(sub).getByRole("menuitem", { name: "Deutsch" })));
    await screen.findByText("die cat sass");
    expect(marks("pending")).toEqual([]);
    expect(screen.queryByRole("region", { name: "Claude's corrections" })).toBeNull();
  });
});
