// The prep editor's vocabulary panel: the hotword input is the element the prep's links lead to,
// and its suggestions are picked with the same candidate chips as a document's terms.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { PrepPanels } from "../src/features/preps/PrepEditor";
import type { MeetingPrep } from "../src/features/preps/types";
import type { PrepSession } from "../src/features/preps/usePrepSession";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(cleanup);

const prep: MeetingPrep = {
  id: "p1",
  title: "Budget",
  planned_at: null,
  notes_md: "",
  language: null,
  folder_id: null,
  people: [],
  vocabulary: [
    { term: "Acme", source: "typed", ticked: true },
    { term: "Kubernetes", source: "suggested", ticked: true, kind: "word", count: 4 },
    { term: "NATO", source: "suggested", ticked: false, kind: "acronym", count: 2 },
    { term: "Zora Vale", source: "suggested", ticked: false, kind: "name", count: 1 },
  ],
  files: [],
  context_md: "",
  context_updated_at: null,
  context_updated_by: null,
};

function session(chooseSuggestions: (s: ReadonlySet<string>) => void): PrepSession {
  const none = () => {};
  const later = async () => {};
  return {
    prepId: "p1", status: "ready" as PrepSession["status"], prep, reload: 0, detectedLanguage: null, fileError: null, reading: [],
    update: none, setPeople: none, setFieldTerms: none, chooseSuggestions, notesChanged: none, setContext: none,
    attach: later, detach: later, addToLibrary: later, open: later, remove: later, flush: later,
  };
}

describe("prep vocabulary", () => {
  it("puts the prep-vocabulary id on the hotword input and reviews suggestions with the candidate chips", async () => {
    setTransport(fakeTransport(() => null).transport);
    const chosen = vi.fn();
    render(
      <QueryClientProvider client={createQueryClient()}>
        <PrepPanels session={session(chosen)} />
      </QueryClientProvider>,
    );
    expect(document.getElementById("prep-vocabulary")).toBe(screen.getByLabelText("Vocabulary terms"));
    fireEvent.click(screen.getByText("Review 2 more"));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("1 of 3 selected")).toBeTruthy();
    expect(within(dialog).getByText("NATO").closest("button")?.getAttribute("title")).toBe("Acronym · 2× in the files and notes");
    fireEvent.click(within(dialog).getByText("Select all"));
    await act(async () => fireEvent.click(within(dialog).getByText("Use 3 terms")));
    expect([...chosen.mock.calls[0][0]].sort()).toEqual(["Kubernetes", "NATO", "Zora Vale"]);
  });
});
