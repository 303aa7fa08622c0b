import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it } from "vitest";

import type { JobDetail } from "../src/features/jobs/detail";
import { enhancedOffered, shownTab } from "../src/features/preps/meetingNotesLogic";
import { useMeetingNotes } from "../src/features/preps/useMeetingNotes";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

const detail = (id: string) => ({ job: { id, name: id, origin: "meeting", status: "done" }, segments: [], speakers: [] }) as unknown as JobDetail;

describe("meeting notes saves", () => {
  it("sends raw notes typed just before the job changes at once, to the job they were typed in", async () => {
    const fake = fakeTransport((name) => (name === "get_meeting_notes" ? "old" : null));
    setTransport(fake.transport);
    const client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const { result, rerender } = renderHook(({ id }) => useMeetingNotes(id, detail(id)), { wrapper, initialProps: { id: "j1" } });
    result.current.rawChanged("- [ ] typed");
    expect(fake.calls.some((c) => c.name === "save_meeting_notes")).toBe(false);
    rerender({ id: "j2" });
    // Sent on the way out, not when the 750 ms wait would have ended: the next turn finds it sent.
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls.filter((c) => c.name === "save_meeting_notes").map((c) => c.args)).toEqual([{ jobId: "j1", contentMd: "- [ ] typed" }]);
  });

  it.each<[string, { choice: "raw" | "enhanced" | "context" | null; context: string; raw: string; enhanced: string }, string[], string]>([
    ["no notes at all: the raw tab alone", { choice: null, context: "", raw: " ", enhanced: "" }, [], "raw"],
    ["raw notes only: enhanced offered, raw shown", { choice: null, context: "", raw: "x", enhanced: "" }, ["enhanced"], "raw"],
    ["enhanced notes exist: shown first", { choice: null, context: "", raw: "x", enhanced: "# e" }, ["enhanced"], "enhanced"],
    ["context chosen but blank: back to the default", { choice: "context", context: " ", raw: "x", enhanced: "# e" }, ["enhanced"], "enhanced"],
    ["context chosen", { choice: "context", context: "c", raw: "", enhanced: "" }, [], "context"],
  ])("%s", (_name, s, offered, tab) => {
    const isOffered = enhancedOffered(true, s.enhanced, s.raw);
    expect(isOffered ? ["enhanced"] : []).toEqual(offered);
    expect(shownTab(s.choice, { contextMd: s.context, enhancedOffered: isOffered, hasEnhanced: s.enhanced.trim() !== "" })).toBe(tab);
  });
});

describe("re-created notes editors", () => {
  it("start from the newest text typed, not from the cache the waiting save has not updated", async () => {
    const prep = { id: "p1", title: "", planned_at: null, notes_md: "", language: null, folder_id: null, people: [], vocabulary: [], files: [], context_md: "old context" };
    const fake = fakeTransport((name) => (name === "get_meeting_notes" ? "old raw" : name === "get_prep_for_job" ? prep : null));
    setTransport(fake.transport);
    const client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const withEnhanced = (id: string) => {
      const d = detail(id);
      return { ...d, job: { ...d.job, enhanced_notes_md: "old enhanced" } } as unknown as JobDetail;
    };
    const { result, rerender } = renderHook(({ id }) => useMeetingNotes(id, withEnhanced(id)), { wrapper, initialProps: { id: "j1" } });
    await waitFor(() => expect(result.current.rawMd).toBe("old raw"));
    await waitFor(() => expect(result.current.prep?.context_md).toBe("old context"));
    const shown = () => [result.current.rawMd, result.current.enhancedMd, result.current.prep?.context_md];
    expect(shown()).toEqual(["old raw", "old enhanced", "old context"]);

    act(() => {
      result.current.rawChanged("new raw");
      result.current.enhancedChanged("new enhanced");
      result.current.contextChanged("new context");
    });
    // Within the 750 ms: nothing sent yet, yet a tab switch re-renders with the typed texts.
    expect(fake.calls.some((c) => c.name.startsWith("save_"))).toBe(false);
    rerender({ id: "j1" });
    expect(shown()).toEqual(["new raw", "new enhanced", "new context"]);
    // Another job does not take them.
    rerender({ id: "j2" });
    expect(result.current.enhancedMd).toBe("old enhanced");
    await waitFor(() => expect(result.current.rawMd).toBe("old raw"));
  });
});
