// The Privacy panel from a state fixture against a fake back end: the summary, what needs a
// decision, the suggestions, the second-pass check, the code table with its menu and its copy, and
// the progress of a run.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { TranscriptView } from "../src/features/editing/TranscriptView";
import type { PiiEntity, PiiState } from "../src/features/pii/occurrences";
import { codeTableText, occurrenceContext, panelModel, scanTime, skippedNote, summaryLine } from "../src/features/pii/panel";
import { PrivacyPanel } from "../src/features/pii/PrivacyPanel";
import { detectionResultText, usePiiRun } from "../src/features/pii/run";
import { resetPiiViews } from "../src/features/pii/view";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

const v = (text: string, sweep_safe = true) => ({ text, norm: text.toLowerCase(), sweep_safe });
const entity = (id: string, code: string, category: PiiEntity["category"], canonical: string, variants: string[], status: PiiEntity["status"] = "coded", extra: Partial<PiiEntity> = {}): PiiEntity => ({
  id,
  code,
  label: null,
  category,
  canonical,
  variants: variants.map((t) => v(t)),
  status,
  is_participant: false,
  ...extra,
});

const PARAGRAPHS = [
  { id: 10, text: "Anna Jansen met   the Jansens at Acme.  Jansen's car was red." },
  { id: 11, text: "Later anna called Acme about Bob in Utrecht." },
];

function fixture(): PiiState {
  return {
    has_registry: true,
    running_percent: null,
    entities: [
      entity("e1", "P1", "PERSON", "Anna Jansen", ["Anna Jansen", "Jansen", "Anna"], "coded", { is_participant: true }),
      entity("e2", "ORG1", "ORG", "Acme", ["Acme"], "coded", { label: "Client" }),
      entity("e3", "P2", "PERSON", "Bob", ["Bob"], "suggested"),
      entity("e4", "LOC1", "LOCATION", "Utrecht", ["Utrecht"], "excluded"),
      entity("e5", "P3", "PERSON", "Carla", ["Carla"], "coded"),
    ],
    overrides: [],
    run: { ner_used: false, llm_used: false, llm_skipped_reason: "disabled", elapsed_ms: 75_400 },
    control: {
      findings: [
        { index: 1, surface: "the baker on Main Street", category: "OTHER", kind: "indirect_identifier", severity: "medium", reason: "points to one person" },
        { index: 0, surface: "NL91ABNA0417164300", category: "ACCOUNT", kind: "missed_identifier", severity: "high", reason: "bank account" },
      ],
      failed_chunks: 0,
    },
  };
}

beforeEach(() => resetPiiViews());
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe("panel texts", () => {
  it("summarises codes, mentions, decisions, uncoded entities and the last scan", () => {
    const state = fixture();
    const m = panelModel(state, PARAGRAPHS);
    // Anna Jansen, Jansens (inflected), Acme, Jansen's, anna (lowercase), Acme.
    expect(m.review.map((r) => [r.occ.surface, r.occ.confidence])).toEqual([
      ["Jansen", "suffix"],
      ["anna", "lowercased"],
    ]);
    expect(summaryLine(state, m, false)).toBe("3 codes · 6 mentions · 2 to check · 1 left uncoded · last scan 1 min 15 s, patterns only");
    expect(summaryLine(state, m, true)).toBe("3 codes · 6 mentions · 2 to check · 1 left uncoded");
    expect([scanTime(999), scanTime(1000), scanTime(59_999), scanTime(60_000)]).toEqual(["<1 s", "1 s", "59 s", "1 min 0 s"]);
    const one = { ...state, entities: [state.entities[4]], run: { ...state.run!, llm_used: true, elapsed_ms: 0 } };
    expect(summaryLine(one, panelModel(one, PARAGRAPHS), false)).toBe("1 code · 0 mentions");
  });

  it.each([
    ["the name detector ran", true, false, "disabled", null],
    ["the language model read it", false, true, null, null],
    ["AI is off", false, false, "disabled", "AI is off in Settings → Built-in AI, so names may be missed."],
    ["no model", false, false, "no_provider", "No AI model, so names may be missed. Download it in Settings → Built-in AI."],
    ["its file is not downloaded", false, false, "model_missing", "The AI model isn't downloaded, so names may be missed. Download it in Settings → Built-in AI."],
    ["no categories for it", false, false, "no_llm_categories", null],
  ])("warns that names may be missed only when no name finder ran: %s", (_what, ner_used, llm_used, llm_skipped_reason, note) => {
    expect(skippedNote({ ner_used, llm_used, llm_skipped_reason, elapsed_ms: 10 })).toBe(note);
  });

  it("shows the context of a mention with white space collapsed", () => {
    const text = PARAGRAPHS[0].text;
    const start = text.indexOf("Jansens");
    expect(occurrenceContext(text, { char_start: start, char_end: start + 6 })).toBe("…Anna Jansen met the [Jansen]s at Acme. Jansen's car…");
  });

  it("copies the code table: coded, then uncoded, tab-separated", () => {
    const m = panelModel(fixture(), PARAGRAPHS);
    expect(codeTableText(m).split("\n")).toEqual([
      "Code\tCategory\tOriginal\tAlso written as\tMentions\tStatus",
      "P1\tperson\tAnna Jansen\tJansen; Anna\t4\tcoded",
      "Client\torganization\tAcme\t\t2\tcoded",
      "P3\tperson\tCarla\t\t0\tcoded",
      "LOC1\tplace\tUtrecht\t\t1\tnot coded",
    ]);
  });

  it.each([
    [2, 5, 1, "2 new codes (5 total) · 1 to check"],
    [1, 1, 0, "1 new code (1 total)"],
    [0, 1, 3, "Nothing new (1 code)"],
    [0, 4, 0, "Nothing new (4 codes)"],
    [0, 0, 0, "No personal data found"],
  ])("a run that created %i of %i codes (%i to check) reads %j", (created, codes, toCheck, text) => {
    expect(detectionResultText(created, codes, toCheck)).toBe(text);
  });
});

function Panel({ jobId, onJump }: { jobId: string; onJump(segmentId: number, offset: number): void }) {
  const run = usePiiRun(jobId);
  return (
    <>
      <PrivacyPanel jobId={jobId} run={run} paragraphs={PARAGRAPHS} isAudio onJump={onJump} />
      {run.offerDialog}
    </>
  );
}

function mount(state: PiiState, fail: Record<string, string> = {}) {
  let current = state;
  const fake = fakeTransport((name) => {
    if (fail[name]) return Promise.reject(fail[name]);
    if (name === "get_pii_state") return current;
    if (name === "list_models") return [];
    return current;
  });
  setTransport(fake.transport);
  const onJump = vi.fn();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <Panel jobId="job1" onJump={onJump} />
    </QueryClientProvider>,
  );
  return { fake, onJump, setState: (s: PiiState) => (current = s) };
}

const sent = (fake: ReturnType<typeof fakeTransport>, name: string) => fake.calls.filter((c) => c.name === name).map((c) => (c.args as { request: unknown }).request);
const openMenu = (el: HTMLElement) => fireEvent.pointerDown(el, { button: 0, pointerType: "mouse" });

describe("Privacy panel", () => {
  it("renders every section from the state", async () => {
    const { onJump } = mount(fixture());
    const panel = await screen.findByRole("complementary", { name: "Privacy" });
    expect(within(panel).getByTestId("privacy-summary").textContent).toContain("3 codes · 6 mentions · 2 to check");
    expect(within(panel).getByText("AI is off in Settings → Built-in AI, so names may be missed.")).toBeTruthy();

    const decide = within(panel).getByRole("region", { name: "Needs your decision" });
    expect(within(decide).getByText("written lowercase here")).toBeTruthy();
    expect(within(decide).getByText("inflected form")).toBeTruthy();
    fireEvent.click(within(decide).getByText("…Later [anna] called Acme about Bob i…"));
    expect(onJump).toHaveBeenLastCalledWith(11, 6);

    const suggested = within(panel).getByRole("region", { name: "Suggested" });
    expect(within(suggested).getByText("Person · 1 mention")).toBeTruthy();

    const check = within(panel).getByRole("region", { name: "Second-pass check" });
    expect(within(check).getByText("missed")).toBeTruthy();
    expect(within(check).getByText("indirect")).toBeTruthy();
    expect(within(check).getByTitle("Code as Person")).toBeTruthy();
    expect(within(check).getByTitle("Code as Account")).toBeTruthy();
    fireEvent.click(within(check).getAllByTitle("Show in the transcript")[0]);
    expect(onJump).toHaveBeenLastCalledWith(11, 0);

    const table = within(panel).getByRole("region", { name: "Code table" });
    expect(within(table).getByText("Person · 4 mentions · 2 to check · speaker")).toBeTruthy();
    expect(within(table).getByText("Place · 1 mention · uncoded")).toBeTruthy();
    expect(within(table).getByLabelText("Not the same as Anna Jansen: split “Jansen” into its own code")).toBeTruthy();
  });

  it("sends each decision to the right command and takes the new state", async () => {
    const { fake, setState } = mount(fixture());
    const panel = await screen.findByRole("complementary", { name: "Privacy" });
    const decide = within(panel).getByRole("region", { name: "Needs your decision" });
    setState({ ...fixture(), overrides: [{ segment_id: 11, entity_id: "e1", surface_norm: "anna", ordinal: 0, decision: "include" }] });
    fireEvent.click(within(decide).getAllByText("code it")[1]);
    await waitFor(() => expect(sent(fake, "set_pii_occurrence_override")).toEqual([{ job_id: "job1", segment_id: 11, entity_id: "e1", surface_norm: "anna", ordinal: 0, decision: "include" }]));
    await waitFor(() => expect(screen.queryByText("written lowercase here")).toBeNull());

    fireEvent.click(within(screen.getByRole("region", { name: "Suggested" })).getByText("ignore"));
    await waitFor(() => expect(sent(fake, "update_pii_entity")).toHaveLength(1));
    expect(sent(fake, "update_pii_entity")[0]).toEqual({ job_id: "job1", entity_id: "e3", status: "excluded", label: null, canonical: null, category: null, is_participant: null });

    const check = screen.getByRole("region", { name: "Second-pass check" });
    fireEvent.click(within(check).getAllByText("give it a code")[0]);
    await waitFor(() => expect(sent(fake, "dismiss_pii_finding")).toEqual([{ job_id: "job1", index: 0 }]));
    expect(sent(fake, "add_pii_entity")).toEqual([{ job_id: "job1", category: "PERSON", text: "the baker on Main Street" }]);

    fireEvent.click(within(panel).getByLabelText("Not the same as Anna Jansen: split “Anna” into its own code"));
    await waitFor(() => expect(sent(fake, "split_pii_variant")).toEqual([{ job_id: "job1", entity_id: "e1", text: "Anna" }]));
  });

  it("offers each code's menu: rename, category, same as, speaker, uncode", async () => {
    const { fake } = mount(fixture());
    await screen.findByRole("complementary", { name: "Privacy" });
    openMenu(screen.getByLabelText("Actions for P1"));
    const menu = await screen.findByRole("menu");
    expect(within(menu).getByText("P1 · Anna Jansen")).toBeTruthy();
    expect(within(menu).getByText("Not a speaker")).toBeTruthy();
    fireEvent.click(within(menu).getByText("Leave uncoded"));
    await waitFor(() => expect(sent(fake, "update_pii_entity")).toHaveLength(1));
    expect(sent(fake, "update_pii_entity")[0]).toMatchObject({ entity_id: "e1", status: "excluded" });

    openMenu(screen.getByLabelText("Actions for P1"));
    fireEvent.keyDown(within(await screen.findByRole("menu")).getByText("Same as…"), { key: "ArrowRight" });
    fireEvent.click(await screen.findByText("P3 · Carla"));
    await waitFor(() => expect(sent(fake, "merge_pii_entities")).toEqual([{ job_id: "job1", from_id: "e1", into_id: "e5" }]));

    openMenu(screen.getByLabelText("Actions for Client"));
    const orgMenu = await screen.findByRole("menu");
    // No other coded organisation: nothing to merge with.
    expect(within(orgMenu).queryByText("Same as…")).toBeNull();
    fireEvent.keyDown(within(orgMenu).getByText("Change category"), { key: "ArrowRight" });
    const categories = await screen.findAllByRole("menuitem", { name: /^(Person|Organization|Place|Email|Phone|ID number|Account|Date|Role|Age|Other)$/ });
    expect(categories).toHaveLength(11);
    expect(categories.find((c) => c.textContent?.includes("Organization"))?.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(categories.find((c) => c.textContent?.includes("Place"))!);
    await waitFor(() => expect(sent(fake, "update_pii_entity").at(-1)).toMatchObject({ entity_id: "e2", category: "LOCATION" }));

    openMenu(screen.getByLabelText("Actions for Client"));
    fireEvent.click(within(await screen.findByRole("menu")).getByText("Rename code…"));
    const field = await screen.findByPlaceholderText("ORG1");
    fireEvent.change(field, { target: { value: "  Employer " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(sent(fake, "update_pii_entity").at(-1)).toMatchObject({ entity_id: "e2", label: "Employer" }));
  });

  it("keeps a finding when coding it failed", async () => {
    const { fake } = mount(fixture(), { add_pii_entity: "add_pii_entity: category ACCOUNT is turned off" });
    const panel = await screen.findByRole("complementary", { name: "Privacy" });
    fireEvent.click(within(screen.getByRole("region", { name: "Second-pass check" })).getByTitle("Code as Account"));
    expect(await within(panel).findByText(/category ACCOUNT is turned off/)).toBeTruthy();
    expect(sent(fake, "dismiss_pii_finding")).toEqual([]);
    expect(within(panel).getByText("“NL91ABNA0417164300”", { exact: false })).toBeTruthy();
  });

  it("shows a failure as the panel's error and keeps the state", async () => {
    mount(fixture(), { update_pii_entity: "update_pii_entity: entity e3 not found" });
    const panel = await screen.findByRole("complementary", { name: "Privacy" });
    fireEvent.click(within(screen.getByRole("region", { name: "Suggested" })).getByText("code it"));
    expect(await within(panel).findByText(/entity e3 not found/)).toBeTruthy();
    expect(within(panel).getByText("Bob")).toBeTruthy();
    fireEvent.click(within(panel).getByText("dismiss"));
    expect(within(panel).queryByText(/entity e3 not found/)).toBeNull();
  });

  it("copies the code table and disables the copy without codes", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    mount(fixture());
    await screen.findByRole("complementary", { name: "Privacy" });
    openMenu(screen.getByLabelText("Privacy actions"));
    fireEvent.click(within(await screen.findByRole("menu")).getByText("Copy code table"));
    await waitFor(() => expect(writeText).toHaveBeenCalledTimes(1));
    expect((writeText.mock.calls[0] as unknown as string[])[0]).toContain("Client\torganization\tAcme");

    cleanup();
    mount({ ...fixture(), entities: [], control: null, run: null });
    expect(await screen.findByText("Nothing found. Select text to code it yourself.")).toBeTruthy();
    openMenu(screen.getByLabelText("Privacy actions"));
    const menu = await screen.findByRole("menu");
    expect(within(menu).getByText("Copy code table").closest("[role=menuitem]")?.getAttribute("aria-disabled")).toBe("true");
    expect(within(menu).getByText("Check for anything missed").closest("[role=menuitem]")?.getAttribute("aria-disabled")).toBe("true");
    expect(within(menu).getByText("Find more")).toBeTruthy();
  });

  it("follows the run's progress for this job and refetches at the end", async () => {
    const { fake, setState } = mount(fixture());
    const panel = await screen.findByRole("complementary", { name: "Privacy" });
    act(() => fake.emit("transcription-event", { event: "progress", stage: "pii-detect-job", job_id: "other", percent: 50 }));
    expect(within(panel).queryByRole("status")).toBeNull();
    act(() => fake.emit("transcription-event", { event: "progress", stage: "pii-detect-job", job_id: "job1", percent: 5 }));
    expect(within(panel).getByText("Matching patterns…")).toBeTruthy();
    // The last scan's time is not shown while a run goes on.
    expect(within(panel).getByTestId("privacy-summary").textContent).not.toContain("last scan");
    act(() => fake.emit("transcription-event", { event: "progress", stage: "pii-detect-job", job_id: "job1", percent: 50 }));
    expect(within(panel).getByText("Reading the transcript…")).toBeTruthy();
    act(() => fake.emit("transcription-event", { event: "progress", stage: "pii-detect-job", job_id: "job1", percent: 90 }));
    expect(within(panel).getByText("Resolving names…")).toBeTruthy();
    const before = fake.calls.filter((c) => c.name === "get_pii_state").length;
    setState({ ...fixture(), entities: fixture().entities.slice(0, 2) });
    act(() => fake.emit("transcription-event", { event: "progress", stage: "pii-detect-job", job_id: "job1", percent: 100 }));
    await waitFor(() => expect(fake.calls.filter((c) => c.name === "get_pii_state").length).toBe(before + 1));
    await waitFor(() => expect(within(panel).getByTestId("privacy-summary").textContent).toMatch(/^2 codes/));
    expect(within(panel).queryByText("Resolving names…")).toBeNull();
  });
});

describe("Find personal data from the transcript view", () => {
  const job = { id: "j1", name: "Talk", status: "done", folder_id: null, source_kind: "audio", origin: "batch", original_path: "/t.wav", pipeline_profile_json: null, language: "en" };
  const segments = PARAGRAPHS.map((p, i) => ({ ...p, speaker_key: "S", start_seconds: i * 2, end_seconds: i * 2 + 2, words_json: "[]", edit_version: 1 }));
  const empty: PiiState = { has_registry: false, running_percent: null, entities: [], overrides: [], run: null, control: null };

  async function view(detect: () => unknown, shown: typeof job = job) {
    const fake = fakeTransport((name) => {
      if (name === "get_job") return { job: shown, segments, speakers: [], highlights: [] };
      if (name === "get_pii_state") return empty;
      if (name === "list_models") return [];
      if (name === "run_pii_detection") return detect();
      return null;
    });
    setTransport(fake.transport);
    render(
      <QueryClientProvider client={createQueryClient()}>
        <TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />
      </QueryClientProvider>,
    );
    await act(async () => fireEvent.keyDown(await screen.findByRole("button", { name: "Actions" }), { key: "Enter" }));
    return fake;
  }

  it("runs the scan, shows the result in the header and opens the panel", async () => {
    const fake = await view(() => ({
      state: { ...fixture(), control: null, occurrences: [{ segment_id: 11, spans: [{ confidence: "lowercased" }, { confidence: "exact" }] }] },
      report: { created: 2 },
    }));
    expect(screen.queryByRole("complementary", { name: "Privacy" })).toBeNull();
    fireEvent.click(within(await screen.findByRole("menu")).getByText("Find personal data"));
    expect(await screen.findByText("2 new codes (3 total) · 1 to check")).toBeTruthy();
    expect(await screen.findByRole("complementary", { name: "Privacy" })).toBeTruthy();
    expect(fake.calls.filter((c) => c.name === "run_pii_detection").map((c) => c.args)).toEqual([{ request: { job_id: "j1" } }]);
    await act(async () => fireEvent.keyDown(screen.getByRole("button", { name: "Actions" }), { key: "Enter" }));
    expect(within(await screen.findByRole("menu")).getByText("View PII · 3 codes")).toBeTruthy();
  });

  it("takes a document out of its preview, so the marks and jumps land in the editor", async () => {
    await view(() => ({ state: { ...fixture(), control: null }, report: { created: 1 } }), { ...job, source_kind: "document" });
    const header = screen.getByRole("button", { name: "Actions" }).parentElement as HTMLElement;
    const order = within(header)
      .getAllByRole("button")
      .map((b) => b.textContent?.trim());
    expect(order.slice(0, 4)).toEqual(["Edit source", "Find", "Chat", "Actions"]);
    fireEvent.click(within(await screen.findByRole("menu")).getByText("Find personal data"));
    expect(await screen.findByRole("complementary", { name: "Privacy" })).toBeTruthy();
    expect(screen.getByTestId("document-mode").textContent).toBe("Preview");
  });

  it("shows a failed scan's message in the header", async () => {
    await view(() => Promise.reject("model not loaded: model file missing: /m/q.gguf"));
    fireEvent.click(within(await screen.findByRole("menu")).getByText("Find personal data"));
    expect((await screen.findByTestId("pii-error")).textContent).toBe("model not loaded: model file missing: /m/q.gguf");
    expect(screen.queryByRole("complementary", { name: "Privacy" })).toBeNull();
  });
});
