// Translations and the summary in the transcript view, and the library's content search: the
// labels and data they are built from, and each flow against a fake back end.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { TranscriptView } from "../src/features/editing/TranscriptView";
import { languageMenuLabel, languageName, sourceEntryLabel, translatedDetail, translateTargets } from "../src/features/editing/translation";
import type { JobDetail } from "../src/features/jobs/detail";
import { groupHits, hitDetails, searchingText, searchScope, type SearchHit } from "../src/features/library/contentSearch";
import { LibraryView, type LibraryHandlers } from "../src/features/library/LibraryView";
import { ProgressStore } from "../src/features/library/liveProgress";
import { NO_FILTERS, UNFILED } from "../src/features/library/logic";
import { prefStore } from "../src/prefs";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
  prefStore().setSearchInTranscriptContent(false);
});

describe("translation labels and data", () => {
  it.each([
    [{ language: "auto", detected_language: "de" }, null, "Language · Deutsch", "Source (de)"],
    [{ language: "auto" }, null, "Language · Original", "Source (auto)"],
    [{}, null, "Language · Original", "Source (—)"],
    [{ language: "en" }, "ja", "Language · 日本語", "Source (en)"],
    [{ language: "sv" }, null, "Language · Svenska", "Source (sv)"],
    [{ language: "en" }, "xx", "Language · XX", "Source (en)"],
  ])("job %j showing %j: %s, %s", (job, shown, label, source) => {
    expect(languageMenuLabel(job, shown)).toBe(label);
    expect(sourceEntryLabel(job)).toBe(source);
  });

  it("offers every target but the job's own language, and names unknown codes in capitals", () => {
    expect(translateTargets({ language: "de" }).map(([c]) => c)).toEqual(["en", "fr", "es", "it", "pt", "nl", "pl", "el", "ar", "ja", "zh", "vi", "ko"]);
    expect(translateTargets({ language: "auto" })).toHaveLength(14);
    expect(languageName("tlh")).toBe("TLH");
  });

  it("puts the translated texts in place, keeps the source where none exists, and drops source-only marks", () => {
    const detail = {
      job: {},
      segments: [
        { id: 1, speaker_key: "S", start_seconds: 0, end_seconds: 1, text: "Hello", words_json: "[{}]", edited: false },
        { id: 2, speaker_key: "S", start_seconds: 1, end_seconds: 2, text: "World", words_json: "[]" },
      ],
      speakers: [],
      highlights: [{ id: 9, segment_id: 1, start_char: 0, end_char: 2 }],
    } as unknown as JobDetail;
    const out = translatedDetail(detail, [{ segment_id: 1, text: "Hallo", edited: true }]);
    expect(out.segments.map((s) => [s.text, !!s.edited, s.words_json])).toEqual([
      ["Hallo", true, "[]"],
      ["World", false, "[]"],
    ]);
    expect(out.highlights).toEqual([]);
    expect(detail.segments[0].text).toBe("Hello");
  });
});

const job = { id: "j1", name: "Talk", status: "done", folder_id: null, source_kind: "audio", origin: "batch", original_path: "/t.wav", pipeline_profile_json: null, language: "en" };
const segments = [
  { id: 1, speaker_key: "S", start_seconds: 0, end_seconds: 2, text: "Good morning", words_json: "[]", edit_version: 1 },
  { id: 2, speaker_key: "S", start_seconds: 2, end_seconds: 4, text: "How are you", words_json: "[]", edit_version: 1 },
];

function renderView(answer: (name: string, args: Record<string, unknown>) => unknown) {
  const fake = fakeTransport(answer);
  setTransport(fake.transport);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <TranscriptView jobId="j1" refreshKey={0} seekRequest={null} onBack={() => {}} onSeek={() => {}} />
    </QueryClientProvider>,
  );
  return fake;
}

async function actions() {
  await act(async () => fireEvent.keyDown(screen.getByRole("button", { name: "Actions" }), { key: "Enter" }));
  return screen.findByRole("menu");
}

describe("summary from the transcript view", () => {
  it("runs summarize_job and shows the summary expanded, aged 0 seconds", async () => {
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "summarize_job") return { summary: "They greet each other.", generated_at_ms: Date.now() };
      return null;
    });
    await screen.findByText("Good morning");
    expect(screen.queryByText(/AI summary/)).toBeNull();
    const menu = await actions();
    await act(async () => fireEvent.click(within(menu).getByRole("menuitem", { name: "Summarize" })));
    expect(fake.calls.find((c) => c.name === "summarize_job")?.args).toEqual({ request: { job_id: "j1" } });
    expect((await screen.findByRole("button", { name: "AI summary · generated 0s ago" })).getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByText("They greet each other.")).toBeTruthy();
    expect(within(await actions()).getByRole("menuitem", { name: "Re-summarize" })).toBeTruthy();
  });

  it("asks before a remote provider gets the transcript; a one-time Continue goes with that request alone", async () => {
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "get_active_llm_provider_id") return "anthropic";
      if (name === "get_analyze_settings") return { remote_consent: {} };
      if (name === "summarize_job") return { summary: "They greet each other.", generated_at_ms: Date.now() };
      return null;
    });
    await screen.findByText("Good morning");
    await act(async () => fireEvent.click(within(await actions()).getByRole("menuitem", { name: "Summarize" })));
    await screen.findByRole("dialog", { name: "Send transcript to Anthropic?" });
    expect(fake.calls.some((c) => c.name === "summarize_job")).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await waitFor(() => expect(fake.calls.find((c) => c.name === "summarize_job")?.args).toEqual({ request: { job_id: "j1", remote_consent_once: "anthropic" } }));
    await screen.findByText("They greet each other.");
    // Nothing was stored: an automatic run meanwhile finds no consent.
    expect(fake.calls.some((c) => c.name === "set_remote_consent")).toBe(false);
  });

  it("shows a failure's message in the header, not as a dialog", async () => {
    renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "summarize_job") throw "no language model is set up";
      return null;
    });
    await screen.findByText("Good morning");
    await act(async () => fireEvent.click(within(await actions()).getByRole("menuitem", { name: "Summarize" })));
    expect((await screen.findByRole("alert")).textContent).toBe("no language model is set up");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("stopping a summary", () => {
  it("a running summary has a cancel, which ends it without a failure shown", async () => {
    let stop: (e: unknown) => void = () => {};
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [] };
      if (name === "summarize_job") return new Promise((_, reject) => (stop = reject));
      // The back end answers the running call with "cancelled" once it has stopped it.
      if (name === "cancel_llm_call") stop("cancelled");
      return null;
    });
    await screen.findByText("Good morning");
    await act(async () => fireEvent.click(within(await actions()).getByRole("menuitem", { name: "Summarize" })));
    await act(async () => fireEvent.click(await screen.findByRole("button", { name: "Cancel summary" })));
    expect(fake.calls.find((c) => c.name === "cancel_llm_call")?.args).toEqual({ request: { kind: "summary", id: "j1" } });
    await waitFor(() => expect(screen.queryByRole("button", { name: "Cancel summary" })).toBeNull());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(within(await actions()).getByRole("menuitem", { name: "Summarize" })).toBeTruthy();
  });
});

describe("translations in the transcript view", () => {
  it("switches to a stored translation, shows its texts, and disables the source-only actions", async () => {
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [], available_languages: ["de"] };
      if (name === "list_translations") return [{ segment_id: 1, target_lang: "de", text: "Guten Morgen", edited: false }];
      return null;
    });
    await screen.findByText("Good morning");
    const menu = await actions();
    const language = within(menu).getByRole("menuitem", { name: "Language · English" });
    await act(async () => fireEvent.keyDown(language, { key: "ArrowRight" }));
    const sub = (await screen.findAllByRole("menu")).at(-1)!;
    expect(within(sub).getByRole("menuitem", { name: /Source \(en\)/ }).textContent).toContain("✓");
    await act(async () => fireEvent.click(within(sub).getByRole("menuitem", { name: "Deutsch" })));
    await screen.findByText("Guten Morgen");
    // Segment 2 has no German text: its source text stays.
    expect(screen.getByText("How are you")).toBeTruthy();
    expect(fake.calls.find((c) => c.name === "list_translations")?.args).toEqual({ request: { job_id: "j1", target_lang: "de" } });
    expect(screen.getByTestId("translation-badge").textContent).toBe("Deutsch translation");
    const again = await actions();
    expect(within(again).getByRole("menuitem", { name: "Summarize" }).getAttribute("aria-disabled")).toBe("true");
    expect(within(again).getByRole("menuitem", { name: "Language · Deutsch" })).toBeTruthy();
  });
});

describe("the chat's translation redirect", () => {
  it("clears the question and opens the Actions menu at its Language items", async () => {
    renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [], available_languages: ["de"] };
      if (name === "list_chat_threads") return [];
      return null;
    });
    await screen.findByText("Good morning");
    fireEvent.click(screen.getByRole("button", { name: "Chat" }));
    const input = await screen.findByLabelText("Ask about this transcript");
    fireEvent.change(input, { target: { value: "Can you translate this to German?" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(await screen.findByText("Chat can't do this. Use Actions → Language.")).toBeTruthy();
    expect(screen.queryByRole("menu")).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open Actions → Language" })));
    await waitFor(() => expect(screen.getAllByRole("menu")).toHaveLength(2));
    const menus = screen.getAllByRole("menu");
    expect(within(menus[0]).getByRole("menuitem", { name: "Language · English" }).getAttribute("aria-expanded")).toBe("true");
    const sub = menus.at(-1)!;
    expect(within(sub).getByRole("menuitem", { name: /Source \(en\)/ })).toBeTruthy();
    expect(within(sub).getByRole("menuitem", { name: "Translate to…" })).toBeTruthy();
    expect((screen.getByLabelText("Ask about this transcript") as HTMLTextAreaElement).value).toBe("");
    // Showing a translation closes the chat, which works on the source text only.
    await act(async () => fireEvent.click(within(sub).getByRole("menuitem", { name: "Deutsch" })));
    await screen.findByTestId("translation-badge");
    expect(screen.queryByLabelText("Ask about this transcript")).toBeNull();
    expect(screen.queryByRole("button", { name: "Chat" })).toBeNull();
  });
});

describe("deleting a translation", () => {
  it("returns the view to the source text when the shown translation is deleted", async () => {
    let languages = ["de"];
    const fake = renderView((name) => {
      if (name === "get_job") return { job, segments, speakers: [], highlights: [], available_languages: languages };
      if (name === "list_translations") return [{ segment_id: 1, target_lang: "de", text: "Guten Morgen", edited: false }];
      if (name === "delete_translation") languages = [];
      return null;
    });
    await screen.findByText("Good morning");
    const openLanguages = async (label: string) => {
      const menu = await actions();
      await act(async () => fireEvent.keyDown(within(menu).getByRole("menuitem", { name: label }), { key: "ArrowRight" }));
      return (await screen.findAllByRole("menu")).at(-1)!;
    };
    await act(async () => fireEvent.click(within(await openLanguages("Language · English")).getByRole("menuitem", { name: "Deutsch" })));
    await screen.findByText("Guten Morgen");
    const sub = await openLanguages("Language · Deutsch");
    await act(async () => fireEvent.click(within(sub).getByRole("menuitem", { name: "Delete Deutsch translation" })));
    expect(fake.calls.find((c) => c.name === "delete_translation")?.args).toEqual({ request: { job_id: "j1", target_lang: "de" } });
    await screen.findByText("Good morning");
    expect(screen.queryByTestId("translation-badge")).toBeNull();
  });
});

const hit = (job: string, segment: number, extra: Partial<SearchHit> = {}): SearchHit => ({
  segment_id: segment,
  job_id: job,
  job_name: `Call ${job}`,
  folder_name: "Clients",
  speaker_display_name: "Anna",
  start_seconds: 65.9,
  text: `text ${segment}`,
  score: 0.0328,
  ...extra,
});

describe("content search of the library", () => {
  it("groups hits by job in the order of their first hit and labels their details", () => {
    const hits = [hit("a", 1), hit("b", 2), hit("a", 3)];
    expect(groupHits(hits).map((g) => [g.jobId, g.hits.map((h) => h.segment_id)])).toEqual([
      ["a", [1, 3]],
      ["b", [2]],
    ]);
    expect(hitDetails(hit("a", 1, { semantic_rank: 1, fts_rank: 2 }), true)).toEqual(["Clients", "Anna", "1:05", "hybrid"]);
    expect(hitDetails(hit("a", 1, { semantic_rank: 1 }), false)).toEqual(["Anna", "1:05", "semantic"]);
    expect(hitDetails(hit("a", 1, { fts_rank: 3, speaker_display_name: null }), false)).toEqual(["1:05", "lexical"]);
  });

  it.each([
    [0, "Searching…"],
    [249, "Searching…"],
    [250, "Searching transcripts…"],
    [700, "Ranking matches…"],
  ])("after %i ms the spinner reads %s", (ms, text) => {
    expect(searchingText(ms)).toBe(text);
  });

  it("takes its scope from the sidebar until one is picked by hand", () => {
    expect(searchScope(null, "f1")).toBe("f1");
    expect(searchScope(null, UNFILED)).toBeNull();
    expect(searchScope(null, null)).toBeNull();
    expect(searchScope({ id: null }, "f1")).toBeNull();
    expect(searchScope({ id: "f2" }, "f1")).toBe("f2");
  });

  function renderLibrary(answer: (name: string, args: Record<string, unknown>) => unknown, selection: string | null = null) {
    const fake = fakeTransport(answer);
    setTransport(fake.transport);
    const openAt = vi.fn();
    const h = { open: vi.fn(), openAt } as unknown as LibraryHandlers;
    function Harness() {
      const [filters, setFilters] = useState(NO_FILTERS);
      return (
        <LibraryView
          selection={selection}
          folders={[{ id: "f1", name: "Clients", parent_id: null, created_at: 0, updated_at: 0 }]}
          inSelection={[]}
          shown={[]}
          filters={filters}
          setFilters={setFilters}
          progress={new ProgressStore()}
          handlers={h}
        />
      );
    }
    render(
      <QueryClientProvider client={createQueryClient()}>
        <Harness />
      </QueryClientProvider>,
    );
    const search = async (text: string) => {
      const field = screen.getByLabelText("Library search");
      fireEvent.change(field, { target: { value: text } });
      await act(async () => fireEvent.keyDown(field, { key: "Enter" }));
    };
    return { fake, openAt, search };
  }

  it("searches on Enter in the sidebar's folder, expands a job's further hits and opens a hit at its moment", async () => {
    prefStore().setSearchInTranscriptContent(true);
    const { fake, openAt, search } = renderLibrary((name) => (name === "library_search" ? [hit("a", 1), hit("b", 2), hit("a", 3)] : null), "f1");
    expect((screen.getByLabelText("Library search") as HTMLInputElement).placeholder).toBe("Press Enter to search transcripts…");
    expect(screen.getByLabelText("Search scope").title).toBe("Scope: Clients");
    await search("  budget  ");
    const hits = await screen.findAllByTestId("search-hit");
    expect(fake.calls.filter((c) => c.name === "library_search").map((c) => c.args)).toEqual([{ request: { query: "budget", folder_scope: ["f1"], k: 20 } }]);
    // Two jobs; the folder is left out in a one-folder scope.
    expect(hits.map((h) => h.textContent)).toEqual(["Call a · Anna · 1:05 · 0.0328text 1", "Call b · Anna · 1:05 · 0.0328text 2"]);
    fireEvent.click(screen.getByRole("button", { name: "+1 more" }));
    expect(screen.getAllByTestId("search-hit")).toHaveLength(3);
    expect(screen.getByRole("button", { name: "Hide" })).toBeTruthy();
    fireEvent.click(screen.getAllByTestId("search-hit")[1]);
    expect(openAt).toHaveBeenCalledWith("a", { segmentId: 3, seconds: 65.9 });
  });

  it("says when nothing matches or the search failed, and filters by name only while content search is off", async () => {
    let fail = false;
    const { fake, search } = renderLibrary((name) => {
      if (name !== "library_search") return null;
      if (fail) throw "embedding session not loaded";
      return [];
    });
    await search("budget");
    expect(fake.calls.some((c) => c.name === "library_search")).toBe(false);
    expect((screen.getByLabelText("Library search") as HTMLInputElement).placeholder).toBe("Filter by name…");
    await act(async () => prefStore().setSearchInTranscriptContent(true));
    await search("budget");
    expect(await screen.findByText("No matches.")).toBeTruthy();
    fail = true;
    await search("forecast");
    expect((await screen.findByRole("alert")).textContent).toBe("Search failed: embedding session not loaded");
    expect(fake.calls.find((c) => c.name === "library_search")?.args).toEqual({ request: { query: "budget", k: 20 } });
  });
});
