// The prep session's saves: edits whose save fails as the prep is left are not lost with the
// session; they are sent again, and opening the prep again shows them.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { MeetingPrep } from "../src/features/preps/types";
import { UNSAVED_RETRY_MS, usePrepSession } from "../src/features/preps/usePrepSession";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

const stored = (id: string, title: string): MeetingPrep => ({
  id,
  title,
  planned_at: null,
  notes_md: "",
  language: null,
  folder_id: null,
  people: [],
  vocabulary: [],
  files: [],
  context_md: "",
  context_updated_at: null,
  context_updated_by: null,
});

let saveFails = false;
let fake: ReturnType<typeof fakeTransport>;
const savedTitles = () =>
  fake.calls.filter((c) => c.name === "save_meeting_prep").map((c) => (c.args as { prep: { title: string } }).prep.title);

beforeEach(() => {
  vi.useFakeTimers();
  saveFails = false;
  fake = fakeTransport((name, args) => {
    if (name === "get_meeting_prep") return stored(String(args.prepId), "Stored title");
    if (name === "save_meeting_prep") {
      if (saveFails) throw new Error("database is locked");
      return (args as { prep: MeetingPrep }).prep;
    }
    if (name === "prep_vocabulary_candidates") return { candidates: [], language: null };
    return null;
  });
  setTransport(fake.transport);
});
afterEach(async () => {
  // Let any edits still waiting be stored so that no retry outlives its test.
  saveFails = false;
  await act(() => vi.advanceTimersByTimeAsync(UNSAVED_RETRY_MS * 2));
  cleanup();
  vi.useRealTimers();
});

function openPrep(prepId: string) {
  const client = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  return renderHook(({ id }) => usePrepSession({ prepId: id }), { wrapper, initialProps: { id: prepId as string | null } });
}

async function settle() {
  await act(() => vi.advanceTimersByTimeAsync(0));
}

describe("leaving a prep whose save fails", () => {
  it("sends the edits again until they are stored", async () => {
    const hook = openPrep("p1");
    await settle();
    expect(hook.result.current.status).toBe("ready");
    act(() => hook.result.current.update({ title: "Edited title" }));
    saveFails = true;
    hook.rerender({ id: "p2" });
    await settle();
    expect(savedTitles()).toEqual(["Edited title"]);

    // Still failing: tried again, and kept.
    await act(() => vi.advanceTimersByTimeAsync(UNSAVED_RETRY_MS));
    expect(savedTitles()).toEqual(["Edited title", "Edited title"]);
    saveFails = false;
    await act(() => vi.advanceTimersByTimeAsync(UNSAVED_RETRY_MS));
    expect(savedTitles()).toEqual(["Edited title", "Edited title", "Edited title"]);
    // Stored: nothing more is sent.
    await act(() => vi.advanceTimersByTimeAsync(UNSAVED_RETRY_MS * 3));
    expect(savedTitles()).toHaveLength(3);
  });

  it("shows the edits when the prep is opened again and saves them from there", async () => {
    const hook = openPrep("p1");
    await settle();
    act(() => hook.result.current.update({ title: "Edited title", language: "de" }));
    saveFails = true;
    hook.rerender({ id: null });
    await settle();
    saveFails = false;
    hook.rerender({ id: "p1" });
    await settle();
    expect(hook.result.current.prep?.title).toBe("Edited title");
    expect(hook.result.current.prep?.language).toBe("de");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(savedTitles().at(-1)).toBe("Edited title");
  });
});
