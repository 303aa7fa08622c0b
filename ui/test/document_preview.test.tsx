// The document job's view: the Markdown preview with its redaction spans, and the switch between
// the preview and the editor of its source.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { DocumentPreview, markRanges, redactionRanges } from "../src/features/editing/DocumentPreview";
import { TranscriptView } from "../src/features/editing/TranscriptView";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

const mark = (segment_id: number, start_char: number, end_char: number, user_confirmed: boolean) => ({ segment_id, start_char, end_char, user_confirmed });

describe("redaction ranges", () => {
  it.each([
    ["sorted by start", [mark(1, 6, 8, false), mark(1, 0, 2, true)], "\uE000ab\uE002cdef\uE001gh\uE002ij"],
    ["another segment's and empty ones left out", [mark(2, 0, 4, true), mark(1, 3, 3, true)], "abcdefghij"],
    ["an overlapping one left out", [mark(1, 2, 6, true), mark(1, 4, 9, false)], "ab\uE000cdef\uE002ghij"],
    ["clipped to the text", [mark(1, 8, 40, false)], "abcdefgh\uE001ij\uE002"],
  ])("%s", (_name, marks, marked) => {
    const text = "abcdefghij";
    expect(markRanges(text, redactionRanges(marks, 1, text.length))).toBe(marked);
  });

  it("drops the document's own marker characters", () => {
    expect(markRanges("a\uE000b\uE002c", [])).toBe("abc");
  });
});

describe("document preview", () => {
  it("renders Markdown with confirmed and suggested spans, across formatting, and no raw HTML", () => {
    const text = "# Notes\n\nCall **Jan Jansen** at 555-0101.\n\n<img src=x onerror=alert(1)> | a |\n\n| k | v |\n|---|---|\n| x | y |";
    const start = text.indexOf("Jansen");
    const phone = text.indexOf("555");
    const { container } = render(
      <DocumentPreview
        segments={[{ id: 1, speaker_key: "S", start_seconds: 0, end_seconds: 0, text }]}
        redactions={[mark(1, text.indexOf("Call") + 5, start + 6, true), mark(1, phone, phone + 8, false)]}
      />,
    );
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Notes");
    const confirmed = [...container.querySelectorAll(".transcript-redacted-confirmed")].map((e) => [e.parentElement!.tagName, e.textContent]);
    // "**" and the name: the span stops before the bold and goes on inside it.
    expect(confirmed).toEqual([["STRONG", "Jan Jansen"]]);
    expect([...container.querySelectorAll(".transcript-redacted-suggested")].map((e) => e.textContent)).toEqual(["555-0101"]);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("table td")?.textContent).toBe("x");
    expect(container.textContent).not.toMatch(/[\uE000-\uE002]/);
  });
});

describe("the view of a document job", () => {
  it("opens in the preview and switches to the editor of its source and back", async () => {
    const job = { id: "d1", name: "Policy", status: "done", source_kind: "document", original_path: "/p.md", language: "en" };
    const text = "## Scope\n\nApplies to **all** staff.";
    const segments = [{ id: 1, speaker_key: "S", start_seconds: 0, end_seconds: 0, text, words_json: "[]", edit_version: 1 }];
    const fake = fakeTransport((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [], redactions: [mark(1, text.indexOf("all"), text.indexOf("all") + 3, true)] };
      if (name === "get_pii_state") return null;
      return null;
    });
    setTransport(fake.transport);
    render(
      <QueryClientProvider client={createQueryClient()}>
        <TranscriptView jobId="d1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />
      </QueryClientProvider>,
    );
    const preview = await screen.findByTestId("document-preview");
    expect(preview.querySelector("h2")?.textContent).toBe("Scope");
    expect(preview.querySelector("strong .transcript-redacted-confirmed")?.textContent).toBe("all");
    fireEvent.click(screen.getByRole("button", { name: "Edit source" }));
    expect(screen.queryByTestId("document-preview")).toBeNull();
    expect((await screen.findByText(/Applies to \*\*all\*\* staff\./)).closest("[contenteditable=true]")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    expect(await screen.findByTestId("document-preview")).toBeTruthy();
  });
});
