// Personal data in the transcript view against a fake back end: the marks on mentions, the mention
// popover's decisions, the codes view, coding from the selection, jumping, and the stretches of
// audio that playback skips.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { TranscriptEditor, type JumpRef } from "../src/features/editing/TranscriptEditor";
import { TranscriptView } from "../src/features/editing/TranscriptView";
import type { JobDetail } from "../src/features/jobs/detail";
import { marksInput, skipAt, skipSpans } from "../src/features/pii/marks";
import { useSkipCodedAudio } from "../src/features/pii/transcript";
import { PlaybackProvider, usePlayback, type Playback } from "../src/features/playback/playback";
import { popoverPlace } from "../src/features/pii/MentionPopover";
import { normalizeSurface, type PiiEntity, type PiiOverride, type PiiState } from "../src/features/pii/occurrences";
import { piiKeys } from "../src/features/pii/keys";
import { getPiiView, resetPiiViews, showInCodeTable, updatePiiView } from "../src/features/pii/view";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
  resetPiiViews();
  window.getSelection()?.removeAllRanges();
});

const variant = (text: string) => ({ text, norm: normalizeSurface(text), sweep_safe: true });
const entity = (id: string, code: string, category: PiiEntity["category"], names: string[], status: PiiEntity["status"] = "coded"): PiiEntity => ({
  id,
  code,
  label: null,
  category,
  canonical: names[0],
  variants: names.map(variant),
  status,
  is_participant: false,
});
const piiState = (entities: PiiEntity[], overrides: PiiOverride[] = []): PiiState => ({
  has_registry: true,
  running_percent: null,
  entities,
  overrides,
  run: null,
  control: null,
});

const jansen = entity("e1", "P1", "PERSON", ["Jansen"]);
const acme = entity("e2", "ORG1", "ORG", ["Acme"], "suggested");
const job = { id: "j1", name: "Talk", status: "done", folder_id: null, source_kind: "audio", origin: "batch", original_path: "/t.wav", pipeline_profile_json: null };
const detail = {
  job,
  speakers: [
    { job_id: "j1", speaker_key: "S0", display_name: "Jansen", color: null },
    { job_id: "j1", speaker_key: "S1", display_name: "Bo", color: null },
  ],
  segments: [
    { id: 1, speaker_key: "S0", start_seconds: 0, end_seconds: 4, text: "Jansen met Jansens at Acme.", words_json: "[]" },
    { id: 2, speaker_key: "S1", start_seconds: 4, end_seconds: 6, text: "Nothing here.", words_json: "[]" },
  ],
  highlights: [],
};

function renderView(answer: (name: string, args: Record<string, unknown>) => unknown) {
  const fake = fakeTransport(answer);
  setTransport(fake.transport);
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />
    </QueryClientProvider>,
  );
  return { fake, client };
}

const requests = (calls: { name: string; args: unknown }[], name: string) =>
  calls.filter((c) => c.name === name).map((c) => (c.args as { request: Record<string, unknown> }).request);

const marks = (kind: string) => [...document.querySelectorAll(`.pii-${kind}`)].map((el) => el.textContent);

describe("marks and the mention popover", () => {
  it("marks coded, review and suggested mentions, and codes one here from its popover", async () => {
    const accepted = piiState([jansen, acme], [{ segment_id: 1, entity_id: "e1", surface_norm: "jansen", ordinal: 1, decision: "include" }]);
    const { fake, client } = renderView((name) => {
      if (name === "get_job") return detail;
      if (name === "get_pii_state") return piiState([jansen, acme]);
      if (name === "set_pii_occurrence_override") return accepted;
      return null;
    });
    await vi.waitFor(() => expect(marks("coded")).toEqual(["Jansen"]));
    expect(marks("review")).toEqual(["Jansen"]);
    expect(marks("suggested")).toEqual(["Acme"]);
    expect((document.querySelector(".pii-coded") as HTMLElement).style.getPropertyValue("--pii-colour")).toBe("hsl(0 72% 58%)");

    fireEvent.click(document.querySelector(".pii-review")!);
    const popover = await screen.findByRole("dialog", { name: "Personal data" });
    expect(within(popover).getByText("“Jansen” was held back for you to decide.")).toBeTruthy();
    expect(within(popover).getByText("Leave Jansen uncoded everywhere")).toBeTruthy();
    await act(async () => fireEvent.click(within(popover).getByText("Code it here")));
    expect(requests(fake.calls, "set_pii_occurrence_override")).toEqual([
      { job_id: "j1", segment_id: 1, entity_id: "e1", surface_norm: "jansen", ordinal: 1, decision: "include" },
    ]);
    expect(screen.queryByRole("dialog", { name: "Personal data" })).toBeNull();
    expect(client.getQueryData(piiKeys.state("j1"))).toEqual(accepted);
    // "Jansens" is now coded on its first six letters.
    await vi.waitFor(() => expect(marks("coded")).toEqual(["Jansen", "Jansen"]));
    expect(marks("review")).toEqual([]);
  });

  it("offers each kind its own decisions, closes on Escape, and keeps the state when a command fails", async () => {
    const { fake } = renderView((name) => {
      if (name === "get_job") return detail;
      if (name === "get_pii_state") return piiState([jansen, acme]);
      if (name === "update_pii_entity") throw "update_pii_entity: database is locked";
      return null;
    });
    await vi.waitFor(() => expect(marks("suggested")).toEqual(["Acme"]));

    fireEvent.click(document.querySelector(".pii-coded")!);
    let popover = await screen.findByRole("dialog", { name: "Personal data" });
    expect(within(popover).getByText("“Jansen” is shown as P1.")).toBeTruthy();
    expect(within(popover).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Leave this one uncoded",
      "Leave Jansen uncoded everywhere",
      "Show in code table",
    ]);
    fireEvent.keyDown(document.activeElement ?? popover, { key: "Escape" });
    await vi.waitFor(() => expect(screen.queryByRole("dialog", { name: "Personal data" })).toBeNull());

    fireEvent.click(document.querySelector(".pii-suggested")!);
    popover = await screen.findByRole("dialog", { name: "Personal data" });
    expect(within(popover).getByText("“Acme” is not coded yet.")).toBeTruthy();
    await act(async () => fireEvent.click(within(popover).getByText("Code it everywhere")));
    expect(requests(fake.calls, "update_pii_entity")).toEqual([
      { job_id: "j1", entity_id: "e2", status: "coded", label: null, canonical: null, category: null, is_participant: null },
    ]);
    await vi.waitFor(() => expect(getPiiView("j1").error).toBe("update_pii_entity: database is locked"));
    expect(marks("suggested")).toEqual(["Acme"]);
  });

  it("excludes an entity's marks when it is set to excluded", async () => {
    renderView((name) => (name === "get_job" ? detail : name === "get_pii_state" ? piiState([{ ...jansen, status: "excluded" }, acme]) : null));
    await vi.waitFor(() => expect(marks("suggested")).toEqual(["Acme"]));
    expect(marks("coded")).toEqual([]);
    expect(marks("review")).toEqual([]);
  });

  it("shows an entity in the code table: the panel opens and the card's first button takes the focus", async () => {
    const card = document.createElement("li");
    card.className = "pii-card";
    card.dataset.entityId = 'e"1';
    card.innerHTML = "<button>P1</button>";
    document.body.append(card);
    try {
      updatePiiView("j1", { panelOpen: false });
      showInCodeTable("j1", 'e"1');
      expect(getPiiView("j1").panelOpen).toBe(true);
      expect(document.activeElement).toBe(card.querySelector("button"));
    } finally {
      card.remove();
    }
  });

  it("places the popover under the mark, its left edge kept inside the window", () => {
    expect(popoverPlace({ left: 100, bottom: 50 }, 1000)).toEqual({ left: 100, top: 56 });
    expect(popoverPlace({ left: 900, bottom: 50 }, 1000)).toEqual({ left: 720, top: 56 });
    expect(popoverPlace({ left: 2, bottom: 0 }, 1000)).toEqual({ left: 8, top: 6 });
  });
});

describe("codes view", () => {
  it("shows coded mentions as chips, locks the text, and names coded speakers by their code", async () => {
    renderView((name) => (name === "get_job" ? detail : name === "get_pii_state" ? piiState([jansen, acme]) : null));
    await vi.waitFor(() => expect(marks("coded")).toEqual(["Jansen"]));
    expect(screen.getByLabelText("Speaker: Jansen. Click to change.")).toBeTruthy();
    act(() => updatePiiView("j1", { view: "codes" }));
    const chip = await screen.findByRole("button", { name: "P1: coded mention" });
    expect(chip.textContent).toBe("P1");
    // The original stays in the document behind the chip; the review and suggested marks still show.
    expect(document.querySelector(".pii-hidden .pii-original")?.textContent).toBe("Jansen");
    expect(marks("review")).toEqual(["Jansen"]);
    expect(screen.getByLabelText("Transcript text").getAttribute("contenteditable")).toBe("false");
    const head = document.querySelector('article[data-segment-id="1"] .paragraph-head')!;
    expect(head.textContent).toContain("P1");
    expect(document.querySelector('article[data-segment-id="2"] .paragraph-head')!.textContent).toContain("Bo");

    // Enter on the chip opens its popover.
    fireEvent.keyDown(chip, { key: "Enter" });
    expect(await screen.findByText("“Jansen” is shown as P1.")).toBeTruthy();

    act(() => updatePiiView("j1", { view: "originals" }));
    await vi.waitFor(() => expect(screen.getByLabelText("Transcript text").getAttribute("contenteditable")).toBe("true"));
    expect(document.querySelector(".pii-hidden")).toBeNull();
  });
});

describe("coding from the selection", () => {
  const select = (segmentId: number, from: number, to: number) => {
    const text = document.querySelector(`article[data-segment-id="${segmentId}"] [data-slate-string]`)!.firstChild!;
    window.getSelection()!.setBaseAndExtent(text, from, text, to);
  };

  it("codes the selected text as a person and collapses the selection", async () => {
    const coded = piiState([jansen, entity("e3", "P2", "PERSON", ["Nothing"])]);
    const { fake, client } = renderView((name) => {
      if (name === "get_job") return detail;
      if (name === "get_pii_state") return piiState([jansen]);
      if (name === "add_pii_entity") return coded;
      return null;
    });
    await screen.findByText("Nothing here.");
    select(2, 0, 8);
    await act(async () => {
      fireEvent.mouseUp(document.querySelector('article[data-segment-id="2"] .paragraph-text')!);
      await new Promise((r) => setTimeout(r, 0));
    });
    const bar = screen.getByRole("toolbar", { name: "Highlight selection" });
    expect(within(bar).getByLabelText("Highlight Yellow")).toBeTruthy();
    expect(within(bar).getByTitle("Code the selection as a person (P…)").textContent).toBe("Person");
    await act(async () => fireEvent.click(within(bar).getByText("Person")));
    expect(requests(fake.calls, "add_pii_entity")).toEqual([{ job_id: "j1", category: "PERSON", text: "Nothing" }]);
    expect(window.getSelection()!.isCollapsed).toBe(true);
    expect(client.getQueryData(piiKeys.state("j1"))).toEqual(coded);
    expect(screen.queryByRole("toolbar", { name: "Highlight selection" })).toBeNull();
  });

  it("in the codes view, leaves every mention the selection touches uncoded, one after another", async () => {
    const { fake } = renderView((name, args) => {
      if (name === "get_job") return detail;
      if (name === "get_pii_state") return piiState([jansen, acme]);
      if (name === "set_pii_occurrence_override") {
        const r = (args as { request: PiiOverride }).request;
        return piiState([jansen, acme], [{ ...r }]);
      }
      return null;
    });
    await vi.waitFor(() => expect(marks("coded")).toEqual(["Jansen"]));
    act(() => updatePiiView("j1", { view: "codes" }));
    await screen.findByRole("button", { name: "P1: coded mention" });
    // From inside "met" to inside "Jansens": the second mention only; then the whole paragraph.
    const text = document.querySelector('article[data-segment-id="1"] .pii-review [data-slate-string]')!.firstChild!;
    const met = [...document.querySelectorAll('article[data-segment-id="1"] [data-slate-string]')].find((el) => el.textContent?.includes("met"))!.firstChild!;
    window.getSelection()!.setBaseAndExtent(met, 2, text, 2);
    await act(async () => {
      fireEvent.mouseUp(met.parentElement!);
      await new Promise((r) => setTimeout(r, 0));
    });
    const bar = screen.getByRole("toolbar", { name: "Highlight selection" });
    expect(within(bar).queryByLabelText("Highlight Yellow")).toBeNull();
    expect(within(bar).getByTitle("Leave the selected mentions uncoded")).toBeTruthy();
    await act(async () => fireEvent.click(within(bar).getByText("Uncode")));
    expect(requests(fake.calls, "set_pii_occurrence_override")).toEqual([
      { job_id: "j1", segment_id: 1, entity_id: "e1", surface_norm: "jansen", ordinal: 1, decision: "exclude" },
    ]);
    expect(window.getSelection()!.isCollapsed).toBe(true);
  });
});

describe("jumping", () => {
  it("puts the cursor at the offset and seeks to the word there; Alt+Enter then opens the mention at the cursor", async () => {
    const words = [
      { word: "Jansen", start: 1.5, end: 2 },
      { word: "met", start: 2.1, end: 2.4 },
      { word: "Jansens", start: 2.5, end: 3 },
    ];
    const d = { ...detail, segments: [{ ...detail.segments[0], words_json: JSON.stringify(words) }, detail.segments[1]] } as unknown as JobDetail;
    setTransport(fakeTransport(() => null).transport);
    const seek = vi.fn();
    const onMention = vi.fn();
    const pii = marksInput(piiState([jansen]), false);
    let ref: JumpRef | null = null;
    function Host() {
      const jumpRef: JumpRef = useRef(null);
      ref = jumpRef;
      return (
        <TranscriptEditor
          jobId="j1"
          refreshKey={0}
          detail={d}
          offered={[]}
          speakerOps={() => ({ assign() {}, rename() {}, merge() {}, addAndAssign() {} })}
          onFailure={() => {}}
          onSeek={seek}
          jumpRef={jumpRef}
          pii={pii}
          onMention={onMention}
        />
      );
    }
    render(
      <QueryClientProvider client={createQueryClient()}>
        <Host />
      </QueryClientProvider>,
    );
    await screen.findByText("Nothing here.");
    await vi.waitFor(() => expect(ref!.current).not.toBeNull());
    act(() => ref!.current!(1, 12));
    expect(seek).toHaveBeenLastCalledWith(2.5);
    await vi.waitFor(() => {
      const sel = window.getSelection()!;
      expect(sel.isCollapsed).toBe(true);
      // Offset 12 lies one character into the piece that starts at 11 ("Jansen" of "Jansens").
      expect(sel.anchorNode?.parentElement?.closest("[data-offset]")?.getAttribute("data-offset")).toBe("11");
      expect(sel.anchorOffset).toBe(1);
    });
    // The editor acts on keys only inside editable content, which the test page does not compute.
    Object.defineProperty(HTMLElement.prototype, "isContentEditable", {
      configurable: true,
      get(this: HTMLElement) {
        return this.closest('[contenteditable="true"]') !== null;
      },
    });
    try {
      await act(async () => fireEvent.keyDown(screen.getByLabelText("Transcript text"), { key: "Enter", altKey: true }));
    } finally {
      delete (HTMLElement.prototype as { isContentEditable?: boolean }).isContentEditable;
    }
    expect(onMention).toHaveBeenCalledTimes(1);
    expect(onMention.mock.calls[0][0]).toMatchObject({ segmentId: 1, mark: { kind: "review", start: 11, end: 17, entity: { id: "e1" } } });
    // A paragraph without words: its start.
    act(() => ref!.current!(2, 3));
    expect(seek).toHaveBeenLastCalledWith(4);
    seek.mockClear();
    act(() => ref!.current!(99, 0));
    expect(seek).not.toHaveBeenCalled();
  });
});

describe("skipping coded audio", () => {
  const w = (charStart: number, charEnd: number, start: number, end: number) => ({ charStart, charEnd, start, end });
  // "Ann Jansen and Jansens spoke." — the words as the speech engine timed them.
  const paragraph = {
    id: 1,
    text: "Ann Jansen and Jansens spoke. Jansen",
    words: [w(0, 3, 0, 0.4), w(4, 10, 0.5, 1.0), w(11, 14, 1.1, 1.3), w(15, 22, 1.4, 1.9), w(23, 29, 2.0, 2.5), w(30, 36, 3.0, 3.0)],
  };

  it.each<[string, PiiEntity[], PiiOverride[], [number, number][]]>([
    ["exact mentions of a coded entity, not inflected ones or empty spans", [jansen], [], [[0.5, 1.0]]],
    ["an accepted inflected mention is skipped too", [jansen], [{ segment_id: 1, entity_id: "e1", surface_norm: "jansen", ordinal: 1, decision: "include" }], [[0.5, 1.0], [1.4, 1.9]]],
    ["an excluded mention is not", [jansen], [{ segment_id: 1, entity_id: "e1", surface_norm: "jansen", ordinal: 0, decision: "exclude" }], []],
    ["a suggested entity is not", [{ ...jansen, status: "suggested" }], [], []],
    ["a two-word name spans from its first word to its last", [entity("e4", "P4", "PERSON", ["Ann Jansen"])], [], [[0, 1.0]]],
  ])("%s", (_, entities, overrides, want) => {
    const input = marksInput(piiState(entities, overrides), false)!;
    expect(skipSpans([paragraph], input).map((s) => [s.start, s.end])).toEqual(want);
  });

  it("moves a playing position inside a coded name's audio to just after it, and leaves a paused one", () => {
    let playback: Playback | null = null;
    const input = marksInput(piiState([jansen]), false);
    const paragraphs = [paragraph];
    function Probe() {
      playback = usePlayback();
      useSkipCodedAudio(true, input, paragraphs);
      return null;
    }
    render(
      <PlaybackProvider url={null}>
        <Probe />
      </PlaybackProvider>,
    );
    const el = playback!.element;
    act(() => playback!.seek(0.7));
    expect(el.currentTime).toBe(0.7);
    Object.defineProperty(el, "paused", { value: false, configurable: true });
    act(() => playback!.seek(0.7));
    expect(el.currentTime).toBeCloseTo(1.001, 6);
    act(() => playback!.seek(1.2));
    expect(el.currentTime).toBe(1.2);
  });

  it("finds the span holding a time", () => {
    const spans = [
      { start: 0.5, end: 1 },
      { start: 1.4, end: 1.9 },
    ];
    expect(skipAt(spans, 0.5)).toEqual(spans[0]);
    expect(skipAt(spans, 1)).toBeNull();
    expect(skipAt(spans, 1.6)).toEqual(spans[1]);
    expect(skipAt(spans, 0.2)).toBeNull();
  });
});
