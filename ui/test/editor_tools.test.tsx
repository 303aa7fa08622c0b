// The transcript's tools in the view: the spots-to-check bar with its keys and the stored reviews
// (a refused one comes back), and the find bar from the header and Ctrl+F, with Replace All saved
// through the editor's versioned segment saves.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { TranscriptView } from "../src/features/editing/TranscriptView";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
  window.getSelection()?.removeAllRanges();
});

const job = { id: "j1", name: "Talk", status: "done", folder_id: null, source_kind: "audio", origin: "batch", original_path: "/t.wav", model_id: "whisper-small", duration_seconds: 20 };
const w = (word: string, start: number, confidence: number) => ({ word, start, end: start + 0.5, confidence });
const segments = [
  { id: 1, speaker_key: "S", start_seconds: 0, end_seconds: 4, text: "hello Zorblat said a cat", edit_version: 3,
    words_json: JSON.stringify([w("hello", 0, 0.99), w("Zorblat", 1, 0.2), w("said", 2, 0.95), w("a", 3, 0.9), w("cat", 3.5, 0.9)]) },
  { id: 2, speaker_key: "S", start_seconds: 5, end_seconds: 8, text: "then Quuxby and a bat", edit_version: 7,
    words_json: JSON.stringify([w("then", 5, 0.99), w("Quuxby", 6, 0.3), w("and", 7, 0.95), w("a", 7.5, 0.2), w("bat", 7.8, 0.9)]) },
];

function renderView(answer: (name: string, args: Record<string, unknown>) => unknown, checked: number[][] = [], highlights: object[] = []) {
  const fake = fakeTransport((name, args) => {
    if (name === "get_job") return { job, segments, speakers: [], highlights, checked_words: checked };
    return answer(name, args);
  });
  setTransport(fake.transport);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />
    </QueryClientProvider>,
  );
  return fake;
}

const altKey = (key: string) => act(async () => fireEvent.keyDown(window, { key, altKey: true }));

describe("spots to check", () => {
  it("counts the unsure words within the budget, steps through them and stores a review", async () => {
    const fake = renderView(() => null);
    // Budget: ceil(3 × 8.3 s / 60) = 1; the spots score 0.2 and 0.3 ("a" alone is a function word), so one is kept.
    expect((await screen.findByTestId("review-count")).textContent).toBe("1 spot to check");
    await altKey("ArrowDown");
    await vi.waitFor(() => expect(window.getSelection()?.toString()).toBe("Zorblat"));
    await altKey("Enter");
    await vi.waitFor(() => expect(fake.calls.filter((c) => c.name === "set_word_checked").map((c) => c.args)).toEqual([
      { request: { job_id: "j1", start_ms: 1000, end_ms: 1500, checked: true } },
    ]));
    expect(screen.getByTestId("review-bar").textContent).toBe("All 1 flagged spot checked");
  });

  it("a stored review counts from the start, and a refused one puts the spot back with a message", async () => {
    renderView(() => null, [[1000, 1500]]);
    expect((await screen.findByTestId("review-bar")).textContent).toBe("All 1 flagged spot checked");
    cleanup();
    renderView((name) => (name === "set_word_checked" ? Promise.reject(new Error("disk full")) : null));
    await screen.findByTestId("review-count");
    fireEvent.click(screen.getByRole("button", { name: "Next spot to check" }));
    await vi.waitFor(() => expect(window.getSelection()?.toString()).toBe("Zorblat"));
    fireEvent.click(screen.getByRole("button", { name: /Correct/ }));
    expect(await screen.findByText("A check couldn't be saved, so that spot is back in the spots to check.")).toBeTruthy();
    expect(screen.getByTestId("review-count").textContent).toBe("1 spot to check");
  });
});

describe("find and replace", () => {
  it("finds whole words by case and replaces them all through versioned saves", async () => {
    const fake = renderView((name) => (name === "update_segment" ? { edit_version: 99 } : null));
    await screen.findByTestId("review-count");
    expect(screen.getByRole("button", { name: "Find" }).getAttribute("title")).toBe("Find & Replace (Ctrl+F)");
    await act(async () => fireEvent.keyDown(document, { key: "f", ctrlKey: true }));
    const query = screen.getByRole("textbox", { name: "Search query" });
    expect(document.activeElement).toBe(query);
    fireEvent.change(query, { target: { value: "a" } });
    expect(screen.getByTestId("find-counter").textContent).toBe("1 of 7");
    fireEvent.click(screen.getByRole("button", { name: "Match whole word" }));
    expect(screen.getByTestId("find-counter").textContent).toBe("1 of 2");
    fireEvent.keyDown(query, { key: "Enter" });
    expect(screen.getByTestId("find-counter").textContent).toBe("2 of 2");
    fireEvent.keyDown(query, { key: "Enter" });
    expect(screen.getByTestId("find-counter").textContent).toBe("1 of 2");
    fireEvent.change(screen.getByRole("textbox", { name: "Replacement text" }), { target: { value: "one" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Replace All" })));
    expect(screen.getByTestId("find-counter").textContent).toBe("No results");
    // Ctrl+S stores the changes now, each with the version the editor last saw.
    await act(async () => fireEvent.keyDown(window, { key: "s", ctrlKey: true }));
    await vi.waitFor(() => expect(fake.calls.filter((c) => c.name === "update_segment")).toHaveLength(2));
    const saves = fake.calls.filter((c) => c.name === "update_segment").map((c) => (c.args as { request: Record<string, unknown> }).request);
    expect(saves.map((r) => [r.segment_id, r.text, r.expected_edit_version])).toEqual([
      [1, "hello Zorblat said one cat", 3],
      [2, "then Quuxby and one bat", 7],
    ]);
    fireEvent.keyDown(query, { key: "Escape" });
    expect(screen.queryByTestId("find-bar")).toBeNull();
  });

  it("draws hits apart from highlights: a hit keeps the highlight under it, the current one has its own colour", async () => {
    // "cat" and "bat" both lie inside a yellow highlight.
    const yellow = "#fef08a";
    renderView(() => null, [], [
      { id: 5, segment_id: 1, start_char: 21, end_char: 24, color: yellow, note: null },
      { id: 6, segment_id: 2, start_char: 18, end_char: 21, color: yellow, note: null },
    ]);
    await screen.findByTestId("review-count");
    await act(async () => fireEvent.keyDown(document, { key: "f", ctrlKey: true }));
    const query = screen.getByRole("textbox", { name: "Search query" });
    fireEvent.change(query, { target: { value: "at" } });
    fireEvent.keyDown(query, { key: "Enter" });
    expect(screen.getByTestId("find-counter").textContent).toBe("2 of 3");
    // Zorblat's hit, cat's (the current one) and bat's: each with its fill, if any.
    const hits = [...document.querySelectorAll<HTMLElement>(".find-hit")];
    expect(hits.map((h) => [h.classList.contains("find-current"), h.style.background])).toEqual([
      [false, ""],
      [true, ""],
      [false, "rgb(254, 240, 138)"],
    ]);
  });
});
