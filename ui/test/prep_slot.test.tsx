// The open prep in the meeting view: what was typed is saved when the prep is left, however soon.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { usePrepSlot } from "../src/features/meeting/PrepSlot";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

const prep = (id: string) => ({
  id,
  title: `Prep ${id}`,
  planned_at: null,
  notes_md: "stored agenda",
  language: null,
  folder_id: null,
  people: [],
  vocabulary: [],
  files: [],
  context_md: "",
  context_updated_at: null,
  context_updated_by: null,
});

describe("leaving an open prep", () => {
  it.each<[string, string | null, boolean]>([
    ["to a view without a prep, at once after typing", null, false],
    ["to another prep, at once after typing", "p2", false],
    ["while a re-ranking's save waits", null, true],
  ])("%s keeps what was typed", async (_name, next, ranked) => {
    let rankings = 0;
    const fake = fakeTransport((name, args) => {
      if (name === "get_meeting_prep") return prep(String(args.prepId));
      if (name === "save_meeting_prep") return (args as { prep: unknown }).prep;
      if (name === "prep_vocabulary_candidates") {
        rankings += 1;
        // The ranking after the edit brings a new term, which schedules a save of its own.
        return { language: "en", candidates: ranked && rankings > 1 ? [{ term: "Orvane", kind: "name", count: 3 }] : [] };
      }
      return null;
    });
    setTransport(fake.transport);
    const client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const { result, rerender } = renderHook(({ id }) => usePrepSlot(id, () => {}), { wrapper, initialProps: { id: "p1" as string | null } });
    await waitFor(() => expect(result.current).not.toBeNull());
    result.current!.onNotes("typed agenda");
    if (ranked) {
      // Saved once by its own timer, then the ranking's term waits for the next save.
      await waitFor(() => expect(fake.calls.filter((c) => c.name === "save_meeting_prep")).toHaveLength(1), { timeout: 3000 });
      await waitFor(() => expect(rankings).toBe(2), { timeout: 3000 });
      await new Promise((r) => setTimeout(r, 0));
    }
    rerender({ id: next });
    await waitFor(() => expect(fake.calls.filter((c) => c.name === "save_meeting_prep").length).toBe(ranked ? 2 : 1));
    const saves = fake.calls.filter((c) => c.name === "save_meeting_prep").map((c) => (c.args as { prep: { id: string; notes_md: string } }).prep);
    expect(saves.every((s) => s.id === "p1" && s.notes_md === "typed agenda")).toBe(true);
  });
});
