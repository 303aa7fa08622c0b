import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, renderHook } from "@testing-library/react";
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
