// The built-in AI settings beside the provider editor: the analysis switches, the personal-data
// profile (policy, prefixes, the name detector) and the search index, against a fake back end.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { BuiltInAiSettings } from "../src/features/llm/BuiltInAiSettings";
import { detectorCard, indexRunText, pendingText, validPrefix, type PiiProfileRecord } from "../src/features/llm/sectionsLogic";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe("section rules", () => {
  it.each([
    ["P", true],
    ["ORG_1-x", true],
    ["Ω名", true],
    ["ABCDEFGH", true],
    ["ABCDEFGHI", false],
    ["A B", false],
    ["", false],
    ["P.", false],
  ])("prefix %j is valid: %s", (prefix, ok) => {
    expect(validPrefix(prefix)).toBe(ok);
  });

  it("downloads only the missing half of the name detector", () => {
    const rows = (ner: string, tok: string) => [
      { spec: { id: "eu-pii-ner", size_bytes: 280_400_000 }, status: { state: ner } },
      { spec: { id: "eu-pii-tokenizer", size_bytes: 17_100_000 }, status: { state: tok } },
    ];
    expect(detectorCard(rows("ready", "missing"), false, false)).toEqual({ state: "missing", sizeMb: 284, nextMissing: "eu-pii-tokenizer" });
    expect(detectorCard(rows("ready", "ready"), false, false)?.state).toBe("ready");
    expect(detectorCard(rows("missing", "missing"), false, true)?.state).toBe("error");
    expect(detectorCard([], false, false)).toBeNull();
  });

  it("words the index counts", () => {
    expect([pendingText(null), pendingText(0), pendingText(1), pendingText(12345)]).toEqual(["Counting…", "Up to date", "1 segment pending", "12,345 segments pending"]);
    expect(indexRunText({ segments_indexed: 1, jobs_visited: 1, elapsed_ms: 1250 })).toBe("Last run: indexed 1 segment across 1 job in 1.3 s.");
    expect(indexRunText({ segments_indexed: 40, jobs_visited: 3, elapsed_ms: 0 })).toBe("Last run: indexed 40 segments across 3 jobs in 0.0 s.");
  });
});

// `more` answers first where it knows the command (undefined: the defaults below).
function backEnd(more: (name: string, args: Record<string, unknown>) => unknown = () => undefined) {
  let analyze = { auto_short_jobs: true, auto_long_jobs: false, vocab_extraction: true, speaker_auto_labeling: false, auto_add_corrections_to_vocab: false, remote_consent: {} };
  let profile: PiiProfileRecord = {
    profile: {
      policy: "participants",
      categories: [
        { category: "PERSON", enabled: true, prefix: "P" },
        { category: "ORG", enabled: false, prefix: "O" },
      ],
    },
    llm_enabled: false,
  };
  const fake = fakeTransport((name, args) => {
    const req = (args as { request?: Record<string, unknown> }).request;
    const answer = more(name, args);
    if (answer !== undefined) return answer;
    switch (name) {
      case "get_llm_settings":
        return { kind: "bundled_qwen" };
      case "get_analyze_settings":
        return analyze;
      case "set_analyze_settings":
        analyze = { ...analyze, ...(req as typeof analyze) };
        return analyze;
      case "get_pii_profile":
        return profile;
      case "set_pii_profile":
        profile = req as unknown as PiiProfileRecord;
        return profile;
      case "embedding_status":
        return { auto_embed: true, dirty_segments_total: 3, model_version: "bge-m3-int8-v1" };
      case "retro_index_all":
        return { segments_indexed: 3, jobs_visited: 1, elapsed_ms: 420 };
      case "list_models":
        return [];
      default:
        return null;
    }
  });
  setTransport(fake.transport);
  return { fake, profile: () => profile };
}

const sent = (fake: ReturnType<typeof fakeTransport>, name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);

function open() {
  render(
    <QueryClientProvider client={createQueryClient()}>
      <BuiltInAiSettings />
    </QueryClientProvider>,
  );
  fireEvent.click(screen.getByText("Advanced"));
}

describe("built-in AI sections", () => {
  it("sends all five analysis flags with the one changed", async () => {
    const be = backEnd();
    open();
    const sw = await screen.findByRole("switch", { name: /Auto-run on long transcripts/ });
    fireEvent.click(sw);
    await waitFor(() => expect(sent(be.fake, "set_analyze_settings")).toHaveLength(1));
    expect(sent(be.fake, "set_analyze_settings")[0]).toEqual({
      request: { auto_short_jobs: true, auto_long_jobs: true, vocab_extraction: true, speaker_auto_labeling: false, auto_add_corrections_to_vocab: false },
    });
    fireEvent.click(screen.getByRole("switch", { name: /Suggest speaker names/ }));
    await waitFor(() => expect(sent(be.fake, "set_analyze_settings")).toHaveLength(2));
    expect((sent(be.fake, "set_analyze_settings")[1] as { request: Record<string, boolean> }).request).toMatchObject({ auto_long_jobs: true, speaker_auto_labeling: true });
  });

  it("rejects a bad prefix on leaving the field and saves a good one with the whole profile", async () => {
    const be = backEnd();
    open();
    const field = (await screen.findByLabelText("Prefix for Organizations")) as HTMLInputElement;
    for (const bad of ["ORGANISAT", "O R"]) {
      fireEvent.change(field, { target: { value: bad } });
      expect(field.getAttribute("aria-invalid")).toBe("true");
      fireEvent.blur(field);
      expect(field.value).toBe("O");
    }
    expect(sent(be.fake, "set_pii_profile")).toEqual([]);
    fireEvent.change(field, { target: { value: " ORG " } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.blur(field);
    await waitFor(() => expect(be.profile().profile.categories[1]).toEqual({ category: "ORG", enabled: false, prefix: "ORG" }));
    fireEvent.click(screen.getByLabelText(/All private individuals/));
    await waitFor(() => expect(be.profile().profile.policy).toBe("natural_persons"));
    expect(be.profile().profile.categories.map((c) => c.prefix)).toEqual(["P", "ORG"]);
  });

  it("re-indexes the library and reports the run", async () => {
    const be = backEnd();
    open();
    expect(await screen.findByText("3 segments pending")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Re-index library" }));
    expect(await screen.findByText("Last run: indexed 3 segments across 1 job in 0.4 s.")).toBeTruthy();
    expect(sent(be.fake, "retro_index_all")).toHaveLength(1);
    expect(screen.getByText("bge-m3-int8-v1")).toBeTruthy();
  });

  it("shows the download as a ring with its percentage, then fetches the missing tokenizer by itself", async () => {
    const state: Record<string, string> = { "eu-pii-ner": "missing", "eu-pii-tokenizer": "missing" };
    const finish: (() => void)[] = [];
    const be = backEnd((name, args) => {
      if (name === "list_models") {
        return Object.entries(state).map(([id, s]) => ({ spec: { id, size_bytes: id === "eu-pii-ner" ? 280_400_000 : 17_100_000 }, status: { state: s } }));
      }
      if (name === "download_model") {
        const id = (args as { request: { model_id: string } }).request.model_id;
        // The second download reports at once, before the card has drawn it.
        if (id === "eu-pii-tokenizer") be.fake.emit("transcription-event", { event: "download_progress", model_id: id, percent: 7 });
        return new Promise<null>((resolve) => finish.push(() => ((state[id] = "ready"), resolve(null))));
      }
      return undefined;
    });
    open();
    expect(await screen.findByText("284 MB")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    const ring = await screen.findByRole("progressbar", { name: "Download progress" });
    expect([ring.getAttribute("aria-valuenow"), ring.getAttribute("aria-valuetext")]).toEqual(["0", "0%"]);
    // Progress of another model is not this card's.
    act(() => be.fake.emit("transcription-event", { event: "download_progress", model_id: "bge-m3", percent: 90 }));
    act(() => be.fake.emit("transcription-event", { event: "download_progress", model_id: "eu-pii-ner", percent: 42.4 }));
    expect(ring.tagName).toBe("SPAN");
    expect(ring.querySelector("svg circle")).not.toBeNull();
    expect([ring.getAttribute("aria-valuenow"), ring.getAttribute("aria-valuetext"), ring.textContent]).toEqual(["42", "42%", "42%"]);
    expect(screen.getByText("Downloading… 42%")).toBeTruthy();
    act(() => finish.shift()!());
    await waitFor(() => expect(sent(be.fake, "download_model").at(-1)).toEqual({ request: { model_id: "eu-pii-tokenizer" } }));
    expect(await screen.findByText("Downloading… 7%")).toBeTruthy();
    act(() => finish.shift()!());
    expect(await screen.findByText("All set!")).toBeTruthy();
    expect(screen.queryByRole("progressbar")).toBeNull();
  });
});
