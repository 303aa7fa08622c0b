// The analysis suggestions panel: which suggestions still apply after edits, when the analysis runs
// by itself, and the panel's commands against a fake back end.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { AnalysisPanel } from "../src/features/analysis/AnalysisPanel";
import { TranscriptView } from "../src/features/editing/TranscriptView";
import {
  autoRunDecision,
  canApply,
  elapsedText,
  hiddenNotice,
  jumpOffset,
  prefill,
  transcriptHash,
  visibleSuggestions,
  type AnalysisSettings,
  type AutoInputs,
  type PendingAnalysis,
} from "../src/features/analysis/suggestions";
import type { JobDetail } from "../src/features/jobs/detail";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

const pending: PendingAnalysis = {
  status: "completed",
  last_run_at: 100,
  last_snapshot_hash_hex: null,
  corrections: [
    { original: "Quorvix", correction: "Quorvex", confidence: 0.9, example_segment_id: 1, segment_edit_version: 0, example_excerpt: "the Quorvix team" },
    { original: "anna", correction: "Anna", confidence: 0.7, example_segment_id: 2, segment_edit_version: 0, example_excerpt: "said anna" },
  ],
  speaker_labels: [{ speaker_key: "S0", proposed_name: "Anna Vogt", confidence: 0.8, evidence_segment_id: 2, segment_edit_version: 0, evidence_excerpt: "I'm Anna" }],
  speakers_snapshot: [{ speaker_key: "S0", display_name: "Speaker 1" }],
};

describe("suggestion rules", () => {
  it("hides a correction whose example was edited and a name after a manual rename", () => {
    const segs = [
      { id: 1, edit_version: 0 },
      { id: 2, edit_version: 0 },
    ];
    const all = visibleSuggestions(pending, segs, [{ speaker_key: "S0", display_name: "Speaker 1" }], null);
    expect([all.corrections.length, all.labels.length, all.hidden]).toEqual([2, 1, 0]);
    const edited = visibleSuggestions(pending, [{ id: 1, edit_version: 1 }, segs[1]], [{ speaker_key: "S0", display_name: "Speaker 1" }], null);
    expect(edited.corrections.map((c) => c.original)).toEqual(["anna"]);
    expect(hiddenNotice(edited.hidden)).toBe("1 suggestion hidden after your edits. Re-run to refresh.");
    const renamed = visibleSuggestions(pending, segs, [{ speaker_key: "S0", display_name: "Bram" }], null);
    expect([renamed.labels.length, renamed.hidden]).toEqual([0, 1]);
    // Thresholds come from the settings.
    expect(visibleSuggestions(pending, segs, [{ speaker_key: "S0", display_name: "Speaker 1" }], { min_vocab_confidence: 0.8, min_speaker_confidence: 0.9 }).hidden).toBe(2);
  });

  const settings: AnalysisSettings = { auto_short_jobs: true, auto_long_jobs: true, vocab_extraction: true, speaker_auto_labeling: true, auto_add_corrections_to_vocab: false };
  const base: AutoInputs = { running: false, storedHash: null, currentHash: "h", providerId: "local_llama", settings, durationSeconds: 600, totalChars: 100 };
  it.each([
    ["a run in progress waits", { running: true }, "wait"],
    ["the same hash reuses", { storedHash: "h" }, "reuse"],
    ["an older hash skips", { storedHash: "g" }, "skip"],
    ["no provider skips", { providerId: "disabled" }, "skip"],
    ["a remote provider without consent skips", { providerId: "anthropic" }, "skip"],
    ["a remote provider with consent runs", { providerId: "anthropic", settings: { ...settings, remote_consent: { anthropic: true } } }, "run:true:true"],
    ["a 40-minute recording runs for vocabulary only", { durationSeconds: 40 * 60 }, "run:true:false"],
    ["long jobs off skips 40 minutes", { durationSeconds: 40 * 60, settings: { ...settings, auto_long_jobs: false } }, "skip"],
    ["two hours and more skip", { durationSeconds: 120 * 60 }, "skip"],
    ["unknown duration with a long text skips", { durationSeconds: null, totalChars: 50_001 }, "skip"],
    ["unknown duration with a short text runs as short", { durationSeconds: null, settings: { ...settings, speaker_auto_labeling: false } }, "run:true:false"],
    ["nothing to suggest skips", { settings: { ...settings, vocab_extraction: false, speaker_auto_labeling: false } }, "skip"],
  ] as [string, Partial<AutoInputs>, string][])("%s", (_, change, expected) => {
    const d = autoRunDecision({ ...base, ...change });
    expect(d.kind === "run" ? `run:${d.vocab}:${d.speakers}` : d.kind).toBe(expected);
  });

  it("prefills only real corrections and enables applying only then", () => {
    expect([prefill("anna", "Anna"), prefill("x", "  "), prefill("Quorvix", "Quorvex")]).toEqual(["", "", "Quorvex"]);
    expect([canApply("ANNA ", "anna"), canApply(" ", "a"), canApply("Quorvex", "Quorvix")]).toEqual([false, false, true]);
    expect([elapsedText(999), elapsedText(59_000), elapsedText(61_000)]).toEqual(["0s", "59s", "1m 01s"]);
    expect([jumpOffset("cat concat Cat", "cat"), jumpOffset("concatenate", "CAT"), jumpOffset("dog", "cat")]).toEqual([0, 3, 0]);
    expect(jumpOffset("concat and cat", "cat")).toBe(11);
  });

  it("hashes each paragraph followed by a line feed", async () => {
    // sha256 of "a\nbé\n" in UTF-8
    expect(await transcriptHash(["a", "bé"])).toBe("b071d343548f014d7fb5decf09227c52cf5bb6cd88606e34ab713ba8ab6c0bba");
  });
});

function detail(segments: number, edited = false): JobDetail {
  return {
    job: { id: "j1", name: "Interview", duration_seconds: 600 } as unknown as JobDetail["job"],
    segments: Array.from({ length: segments }, (_, i) => ({
      id: i + 1,
      speaker_key: "S0",
      start_seconds: i * 4,
      end_seconds: i * 4 + 3,
      text: i === 0 ? "the Quorvix team met" : "said anna",
      edit_version: edited && i === 0 ? 1 : 0,
    })),
    speakers: [{ job_id: "j1", speaker_key: "S0", display_name: "Speaker 1", color: null }],
  };
}

function backEnd(state: Partial<PendingAnalysis>, provider = "local_llama") {
  let analysis: PendingAnalysis = { ...pending, ...state };
  let release: (() => void) | null = null;
  const fake = fakeTransport((name, args) => {
    switch (name) {
      case "get_pending_analysis":
        return analysis;
      case "get_analyze_settings":
        return { auto_short_jobs: false, auto_long_jobs: false, vocab_extraction: true, speaker_auto_labeling: true, auto_add_corrections_to_vocab: true, remote_consent: {} };
      case "get_active_llm_provider_id":
        return provider;
      case "analyze_transcript":
        analysis = { ...analysis, status: "running" };
        return new Promise<null>((resolve) => (release = () => resolve(null)));
      case "accept_correction": {
        const req = (args as { request: { original: string } }).request;
        analysis = { ...analysis, corrections: analysis.corrections.filter((c) => c.original !== req.original) };
        return { segments_modified: 1 };
      }
      default:
        return null;
    }
  });
  setTransport(fake.transport);
  return { fake, finish: () => release?.() };
}

const calls = (fake: ReturnType<typeof fakeTransport>, name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);

describe("analysis suggestions panel", () => {
  it("applies a typed correction to every occurrence with the vocabulary flag and dismisses by Escape", async () => {
    const be = backEnd({});
    let changed = 0;
    render(
      <QueryClientProvider client={createQueryClient()}>
        <AnalysisPanel jobId="j1" detail={detail(2)} onJump={() => {}} onTranscriptChanged={() => changed++} />
      </QueryClientProvider>,
    );
    expect(await screen.findByText("Edit suggestions · 2")).toBeTruthy();
    expect(screen.getByText("Accepted corrections also go to this job's vocabulary.")).toBeTruthy();
    // A case-only suggestion starts empty and cannot be applied.
    const caseOnly = screen.getByLabelText('Replace "anna" with') as HTMLInputElement;
    expect(caseOnly.value).toBe("");
    expect((screen.getByRole("button", { name: 'Apply correction for "anna"' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Replace "Quorvix" with'), { target: { value: " Quorvex Labs " } });
    fireEvent.click(screen.getByRole("button", { name: 'Apply correction for "Quorvix"' }));
    await waitFor(() => expect(calls(be.fake, "accept_correction")).toHaveLength(1));
    expect(calls(be.fake, "accept_correction")[0]).toEqual({ request: { job_id: "j1", original: "Quorvix", correction: "Quorvex Labs", add_to_vocab: true } });
    await waitFor(() => expect(changed).toBe(1));
    expect(await screen.findByText("Edit suggestions · 1")).toBeTruthy();
    fireEvent.keyDown(caseOnly, { key: "Escape" });
    await waitFor(() => expect(calls(be.fake, "dismiss_correction")).toEqual([{ request: { job_id: "j1", original: "anna" } }]));
  });

  it("shows the hidden count after an edit and cancels a run when six paragraphs go", async () => {
    const be = backEnd({});
    const client = createQueryClient();
    const view = (d: JobDetail) => (
      <QueryClientProvider client={client}>
        <AnalysisPanel jobId="j1" detail={d} onJump={() => {}} onTranscriptChanged={() => {}} />
      </QueryClientProvider>
    );
    const { rerender } = render(view(detail(9, true)));
    expect(await screen.findByText("1 suggestion hidden after your edits. Re-run to refresh.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Re-run" }));
    await waitFor(() => expect(calls(be.fake, "analyze_transcript")).toEqual([{ request: { job_id: "j1", vocab: true, speakers: true } }]));
    expect(await screen.findByText(/^Analyzing transcript… \d+s$/)).toBeTruthy();
    rerender(view(detail(3, true)));
    await waitFor(() => expect(calls(be.fake, "cancel_analysis")).toEqual([{ jobId: "j1" }]));
    be.finish();
  });

  it("asks before running on a remote provider without consent", async () => {
    const be = backEnd({}, "openai_compatible");
    render(
      <QueryClientProvider client={createQueryClient()}>
        <AnalysisPanel jobId="j1" detail={detail(2)} onJump={() => {}} onTranscriptChanged={() => {}} />
      </QueryClientProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Re-run" }));
    await screen.findByRole("dialog", { name: "Send transcript to the OpenAI-compatible endpoint?" });
    fireEvent.click(screen.getByLabelText("Don't ask again for the OpenAI-compatible endpoint"));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await waitFor(() => expect(calls(be.fake, "analyze_transcript")).toHaveLength(1));
    expect(calls(be.fake, "set_remote_consent")).toEqual([{ request: { provider_id: "openai_compatible", granted: true } }]);
    be.finish();
  });

  it("a one-time Continue goes with that run's request only and stores nothing", async () => {
    const be = backEnd({}, "openai_compatible");
    render(
      <QueryClientProvider client={createQueryClient()}>
        <AnalysisPanel jobId="j1" detail={detail(2)} onJump={() => {}} onTranscriptChanged={() => {}} />
      </QueryClientProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Re-run" }));
    await screen.findByRole("dialog", { name: "Send transcript to the OpenAI-compatible endpoint?" });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await waitFor(() => expect(calls(be.fake, "analyze_transcript")).toHaveLength(1));
    expect(calls(be.fake, "analyze_transcript")).toEqual([
      { request: { job_id: "j1", vocab: true, speakers: true, remote_consent_once: "openai_compatible" } },
    ]);
    expect(calls(be.fake, "set_remote_consent")).toEqual([]);
    be.finish();
  });

  it("jumps from a suggestion to its place in the transcript: cursor, media and view", async () => {
    const d = { ...detail(2), job: { id: "j1", name: "Interview", status: "done", source_kind: "audio", duration_seconds: 600 }, highlights: [] };
    const fake = fakeTransport((name) => {
      if (name === "get_job") return d;
      if (name === "get_pending_analysis") return pending;
      if (name === "get_analyze_settings") return { auto_short_jobs: false, auto_long_jobs: false, vocab_extraction: true, speaker_auto_labeling: true, remote_consent: {} };
      if (name === "get_active_llm_provider_id") return "local_llama";
      return null;
    });
    setTransport(fake.transport);
    const seek = vi.fn();
    render(
      <QueryClientProvider client={createQueryClient()}>
        <TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={seek} />
      </QueryClientProvider>,
    );
    fireEvent.click(await screen.findByTitle('Jump to "Quorvix" in the transcript'));
    expect(seek).toHaveBeenCalledWith(0);
    // The cursor stands before "Quorvix" in the first paragraph.
    await waitFor(() => {
      const sel = window.getSelection()!;
      expect(sel.isCollapsed).toBe(true);
      expect(sel.anchorNode?.parentElement?.closest("article")?.getAttribute("data-segment-id")).toBe("1");
      expect(sel.anchorOffset).toBe(4);
    });
  });
});
