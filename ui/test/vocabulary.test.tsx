// The vocabulary view's logic (filters, labels, parsing of imports) and its import dialog against a
// fake back end: what reaches the back end and what lands in the hotword dictionaries.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { ImportVocabularyDialog } from "../src/features/vocabulary/ImportVocabularyDialog";
import { VocabularyField } from "../src/features/vocabulary/VocabularyField";
import { VocabularyView } from "../src/features/vocabulary/VocabularyView";
import {
  JSON_SHAPE_ERROR,
  csvCells,
  csvTerms,
  filterRows,
  jsonRows,
  newWords,
  parseTypedTerms,
  resultLines,
  scopeLabel,
  unwritableQueryTerms,
  type VocabularyRow,
} from "../src/features/vocabulary/viewLogic";
import { setTransport } from "../src/ipc/transport";
import { dropTargets } from "../src/roots/main/dropTargets";
import { prefStore } from "../src/prefs";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
  const store = prefStore();
  for (const d of store.getState().hotwordDictionaries) store.removeHotwordDictionary(d.id);
});

const row = (id: number, term: string, scope_kind: VocabularyRow["scope_kind"], variants: string[] = [], scope_id: string | null = null): VocabularyRow => ({
  id,
  term,
  kind: "proper_noun",
  scope_kind,
  scope_id,
  variants,
  added_at: 1700000000,
  added_from_job_id: null,
});

describe("vocabulary logic", () => {
  const rows = [row(1, "Synodyne", "global", ["Synodine"]), row(2, "Nerdland", "folder", [], "f1"), row(3, "Talvora", "job", [], "j1")];

  it.each([
    ["all", "", [1, 2, 3]],
    ["all", "synodi", [1]], // only a variant matches
    ["folder", "", [2]],
    ["global", "nerd", []],
    ["all", "  TALV ", [3]],
  ] as const)("scope %s and search %j keep %j", (scope, search, ids) => {
    expect(filterRows(rows, scope, search).map((r) => r.id)).toEqual(ids);
  });

  it("names scopes, a deleted folder included", () => {
    const folders = [{ id: "f1", name: "Interviews" }];
    expect(rows.map((r) => scopeLabel(r, folders))).toEqual(["Global", "Folder: Interviews", "Job (one job)"]);
    expect(scopeLabel(row(4, "x", "folder", [], "gone"), folders)).toBe("Folder: (deleted folder)");
  });

  it.each([
    ["Talvora, talvora; TALVORA", ["Talvora"]],
    ["a\r\nb\tc,, ;d", ["a", "b", "c", "d"]],
    ["  ", []],
  ])("typed terms %j become %j", (text, terms) => {
    expect(parseTypedTerms(text)).toEqual(terms);
  });

  it.each([
    ['"Smith, J.",proper_noun', ["Smith, J.", "proper_noun"]],
    ['"say ""hi""",x', ['say "hi"', "x"]],
    ["a,,b", ["a", "", "b"]],
  ])("CSV line %j has cells %j", (line, cells) => {
    expect(csvCells(line)).toEqual(cells);
  });

  it("takes the first cells of CSV lines without a header in any case", () => {
    expect(csvTerms("Term,kind,scope_kind\nAlpha,jargon,global\n\n\"Beta, Inc\",proper_noun,global\n")).toEqual(["Alpha", "Beta, Inc"]);
    expect(csvTerms("Alpha,jargon,global")).toEqual(["Alpha"]);
  });

  it("reads JSON rows from an array or an object with rows, and refuses anything else", () => {
    expect(jsonRows('[{"term":"a"}]')).toEqual([{ term: "a" }]);
    expect(jsonRows('{"rows":[{"term":"b"}]}')).toEqual([{ term: "b" }]);
    for (const bad of ['{"term":"a"}', "not json", "42"]) expect(() => jsonRows(bad)).toThrow(JSON_SHAPE_ERROR);
  });

  it("adds only words a dictionary lacks, without case", () => {
    expect(newWords(["Alpha"], ["alpha", "Beta", "BETA", "Gamma"])).toEqual(["Beta", "Gamma"]);
  });

  it("lists at most eight row errors", () => {
    const errors = Array.from({ length: 11 }, (_, i) => `row ${i + 1}: bad`);
    const out = resultLines({ inserted: 1, merged: 2, skipped: 11, errors });
    expect(out.summary).toBe("Inserted 1, merged 2, skipped 11.");
    expect(out.errors).toHaveLength(9);
    expect(out.errors[8]).toBe("… and 3 more");
  });

  it("asks about the sorted union of terms and dictionary words, each once", () => {
    expect(unwritableQueryTerms(rows, [{ id: "d", name: "D", words: ["Zeta", "Talvora"] }])).toEqual(["Nerdland", "Synodyne", "Talvora", "Zeta"]);
  });
});

function renderWithClient(ui: React.ReactElement) {
  return render(<QueryClientProvider client={createQueryClient()}>{ui}</QueryClientProvider>);
}

const ok = { inserted: 1, merged: 0, skipped: 0, errors: [] };

describe("import dialog", () => {
  it("imports typed terms once each, in their first spelling, into the global vocabulary", async () => {
    const fake = fakeTransport((name) => (name === "import_vocabulary" ? ok : null));
    setTransport(fake.transport);
    let closed = false;
    renderWithClient(<ImportVocabularyDialog initialFile={null} markUnwritable={false} onClose={() => (closed = true)} />);
    fireEvent.change(screen.getByLabelText("Terms to import"), { target: { value: "Synodyne, synodyne; SYNODYNE\nNerdland" } });
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(closed).toBe(true));
    expect(fake.calls.filter((c) => c.name === "import_vocabulary").map((c) => c.args)).toEqual([
      {
        request: {
          rows: [
            { term: "Synodyne", kind: "proper_noun", scope_kind: "global", variants: [] },
            { term: "Nerdland", kind: "proper_noun", scope_kind: "global", variants: [] },
          ],
        },
      },
    ]);
  });

  it("adds typed terms to an existing dictionary without the back end, skipping words it holds", async () => {
    const fake = fakeTransport();
    setTransport(fake.transport);
    const dict = prefStore().addHotwordDictionary("Project", ["Alpha"]);
    let closed = false;
    renderWithClient(<ImportVocabularyDialog initialFile={null} markUnwritable={false} onClose={() => (closed = true)} />);
    fireEvent.change(screen.getByLabelText("Add to"), { target: { value: dict.id } });
    fireEvent.change(screen.getByLabelText("Terms to import"), { target: { value: "alpha, Beta" } });
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(closed).toBe(true));
    expect(fake.calls.filter((c) => c.name.startsWith("import_"))).toEqual([]);
    expect(prefStore().getState().hotwordDictionaries.find((d) => d.id === dict.id)?.words).toEqual(["Alpha", "Beta"]);
  });

  it("sends a CSV unchanged and gives a new dictionary only the data rows' terms", async () => {
    const fake = fakeTransport((name) => (name === "import_vocabulary_csv" ? ok : null));
    setTransport(fake.transport);
    renderWithClient(<ImportVocabularyDialog initialFile={null} markUnwritable={false} onClose={() => {}} />);
    fireEvent.click(screen.getByLabelText("CSV"));
    fireEvent.change(screen.getByLabelText("Also add to dictionary"), { target: { value: "new" } });
    fireEvent.change(screen.getByLabelText("New dictionary name"), { target: { value: " Clients " } });
    const csv = "Term,kind,scope_kind\nSynodyne,proper_noun,global\nNerdland,jargon,global";
    fireEvent.change(screen.getByLabelText("Terms to import"), { target: { value: csv } });
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(prefStore().getState().hotwordDictionaries).toHaveLength(1));
    expect(fake.calls.find((c) => c.name === "import_vocabulary_csv")?.args).toEqual({ request: { csv } });
    expect(prefStore().getState().hotwordDictionaries[0]).toMatchObject({ name: "Clients", words: ["Synodyne", "Nerdland"] });
  });

  it("keeps the dialog open with the error or the skipped rows", async () => {
    const fake = fakeTransport((name) => {
      if (name === "import_vocabulary") return { inserted: 0, merged: 0, skipped: 1, errors: ["row 1: unknown kind"] };
      return null;
    });
    setTransport(fake.transport);
    renderWithClient(<ImportVocabularyDialog initialFile={null} markUnwritable={false} onClose={() => {}} />);
    fireEvent.change(screen.getByLabelText("Add to"), { target: { value: "new" } });
    fireEvent.change(screen.getByLabelText("Terms to import"), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Enter a name for the new dictionary.");

    fireEvent.click(screen.getByLabelText("JSON"));
    fireEvent.change(screen.getByLabelText("Also add to dictionary"), { target: { value: "global" } });
    fireEvent.change(screen.getByLabelText("Terms to import"), { target: { value: '{"term":"x"}' } });
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(JSON_SHAPE_ERROR));

    fireEvent.change(screen.getByLabelText("Terms to import"), { target: { value: '[{"term":"x","kind":"bad","scope_kind":"global"}]' } });
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    expect(await screen.findByText("Inserted 0, merged 0, skipped 1.")).toBeTruthy();
    expect(screen.getByText("row 1: unknown kind")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Close" })).toBeTruthy();
  });
});

describe("vocabulary view", () => {
  const listed = [row(1, "Synodyne", "global", ["Synodine"]), row(2, "Nerdland", "folder", [], "f1")];

  it("hides dictionaries and the global group under the Folder filter, and marks unwritable terms only with Parakeet", async () => {
    const answers = (engine: string) => (name: string) => {
      if (name === "list_vocabulary") return listed;
      if (name === "get_speech_models") return { engine, parakeet: { installed: true } };
      if (name === "unwritable_vocabulary_terms") return ["Synodyne"];
      return null;
    };
    prefStore().addHotwordDictionary("Podcast", ["Zeta"]);
    const fake = fakeTransport(answers("whisper"));
    setTransport(fake.transport);
    renderWithClient(<VocabularyView folders={[{ id: "f1", name: "Interviews" }]} />);
    expect(await screen.findByRole("region", { name: "Global dictionary" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Podcast" })).toBeTruthy();
    expect(screen.getByText("Folder: Interviews")).toBeTruthy();
    expect(screen.queryAllByRole("img", { name: /can't write/ })).toHaveLength(0);
    expect(fake.calls.some((c) => c.name === "unwritable_vocabulary_terms")).toBe(false);

    fireEvent.change(screen.getByLabelText("Scope"), { target: { value: "folder" } });
    expect(screen.queryByRole("region", { name: "Global dictionary" })).toBeNull();
    expect(screen.queryByRole("region", { name: "Podcast" })).toBeNull();
    expect(screen.getAllByText("1 term").length).toBeGreaterThan(0);
    cleanup();

    setTransport(fakeTransport(answers("parakeet")).transport);
    renderWithClient(<VocabularyView folders={[]} />);
    await waitFor(() => expect(screen.getAllByRole("img", { name: /can't write/ })).toHaveLength(1));
  });

  it("saves an edit with the changed term and the split variants", async () => {
    const fake = fakeTransport((name) => (name === "list_vocabulary" ? listed : null));
    setTransport(fake.transport);
    renderWithClient(<VocabularyView folders={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: "Edit Synodyne" }));
    fireEvent.change(screen.getByLabelText("Variants of Synodyne"), { target: { value: " Synodine, ,Sinodyne " } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(fake.calls.some((c) => c.name === "update_vocabulary_term")).toBe(true));
    expect(fake.calls.find((c) => c.name === "update_vocabulary_term")?.args).toEqual({
      request: { id: 1, variants: ["Synodine", "Sinodyne"] },
    });
  });

  it("keeps the term when its field is left blank and sends a renamed one trimmed", async () => {
    const fake = fakeTransport((name) => (name === "list_vocabulary" ? listed : null));
    setTransport(fake.transport);
    renderWithClient(<VocabularyView folders={[]} />);
    for (const typed of ["   ", " Synodyne AG "]) {
      fireEvent.click(await screen.findByRole("button", { name: "Edit Synodyne" }));
      fireEvent.change(screen.getByLabelText("Term Synodyne"), { target: { value: typed } });
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
      await screen.findByRole("button", { name: "Edit Synodyne" });
    }
    expect(fake.calls.filter((c) => c.name === "update_vocabulary_term").map((c) => c.args)).toEqual([
      { request: { id: 1, variants: ["Synodine"] } },
      { request: { id: 1, term: "Synodyne AG", variants: ["Synodine"] } },
    ]);
  });
});

describe("vocabulary field", () => {
  function Host({ initial = [] as string[] }) {
    const [terms, setTerms] = useState<string[]>(initial);
    return (
      <>
        <VocabularyField terms={terms} onChange={setTerms} />
        <output data-testid="terms">{terms.join("|")}</output>
      </>
    );
  }

  it("seeds the global vocabulary once and adds ticked document terms that are not yet present", async () => {
    const fake = fakeTransport((name) => {
      if (name === "list_vocabulary") return [row(1, "Synodyne", "global")];
      if (name === "plugin:dialog|open") return "/docs/notes.md";
      if (name === "extract_vocabulary_candidates")
        return {
          candidates: [
            { term: "synodyne", kind: "name", count: 3 },
            { term: "QVX", kind: "acronym", count: 2 },
            { term: "Brekkenfjord", kind: "name", count: 1 },
          ],
        };
      return null;
    });
    setTransport(fake.transport);
    renderWithClient(<Host initial={["Alpha"]} />);
    await waitFor(() => expect(screen.getByTestId("terms").textContent).toBe("Alpha|Synodyne"));

    fireEvent.click(screen.getByRole("button", { name: /From document/ }));
    const dialog = await screen.findByRole("dialog", { name: "Terms from notes.md" });
    // The present term is left out, without case; the others start ticked.
    expect(await within(dialog).findByText("2 of 2 selected")).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "QVX" }).getAttribute("title")).toBe("Acronym · 2× in the document");
    fireEvent.click(within(dialog).getByRole("button", { name: "Brekkenfjord" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Add 1 term" }));
    await waitFor(() => expect(screen.getByTestId("terms").textContent).toBe("Alpha|Synodyne|QVX"));
    expect(fake.calls.find((c) => c.name === "extract_vocabulary_candidates")?.args).toEqual({ path: "/docs/notes.md", language: null });
    expect(fake.calls.filter((c) => c.name === "list_vocabulary")).toHaveLength(1);
  });

  it("is a drop target for documents only, reading a dropped one for terms", async () => {
    const fake = fakeTransport((name) => (name === "extract_vocabulary_candidates" ? { candidates: [{ term: "QVX", kind: "acronym", count: 2 }] } : []));
    setTransport(fake.transport);
    const { container } = renderWithClient(<Host />);
    const input = screen.getByPlaceholderText("Add terms");
    const box = container.querySelector(".chip-box")!;
    expect(dropTargets.drop(input, ["/in/talk.wav"])).toBe(false);
    expect(dropTargets.drop(input, ["/in/terms.pdf", "/in/talk.wav"])).toBe(false);
    expect(dropTargets.over(input, ["/in/terms.pdf"])).not.toBeNull();
    await screen.findByPlaceholderText("Drop to read terms");
    expect(dropTargets.drop(box, ["/in/terms.pdf"])).toBe(true);
    await screen.findByRole("dialog", { name: "Terms from terms.pdf" });
    await screen.findByPlaceholderText("Add terms");
    cleanup();
    // Gone with the field.
    expect(dropTargets.drop(input, ["/in/terms.pdf"])).toBe(false);
  });
});
