// The road of a first transcript: the model banners follow the models folder, speaker labels stay
// out of documents, and messages name jobs as the user knows them.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { clampToolbarCentre } from "../src/features/editing/SelectionToolbar";
import { SpeakerChip } from "../src/features/editing/SpeakerChip";
import { offeredSpeakers, speakerNumbers } from "../src/features/editing/transcript";
import { speakerTone } from "../src/features/jobs/format";
import { ContentSearchResults, KEYWORD_ONLY_NOTICE } from "../src/features/library/ContentSearchResults";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { Banners } from "../src/roots/main/Banners";
import { withJobNames } from "../src/roots/main/flows";
import { FEEDBACK_MAILBOX, ReportLink } from "../src/roots/main/ReportLink";
import { Toasts } from "../src/roots/main/Toasts";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

const speech = {
  engine: "whisper",
  next_job_model: "whisper-large-v3-turbo",
  parakeet: { id: "parakeet-ultra", label: "P", download_bytes: 1, installed: false },
  whisper: { id: "whisper-large-v3-turbo", label: "Whisper Turbo", download_bytes: 1, installed: false },
  parakeet_languages: [],
  parakeet_recommended: false,
};

describe("model banners", () => {
  it("read the models folder again when the window regains focus", async () => {
    let placed = false;
    const fake = fakeTransport((name) => {
      if (name === "list_models") {
        return [{ spec: { id: "whisper-large-v3-turbo", label: "Whisper Turbo", size_bytes: 5 << 20 }, status: { state: placed ? "ready" : "missing" } }];
      }
      if (name === "get_speech_models") return speech;
      if (name === "get_speaker_model_status") return { state: "ready", model_id: "d", size_bytes: 1 };
      return null;
    });
    setTransport(fake.transport);
    render(
      <QueryClientProvider client={createQueryClient()}>
        <Banners onError={() => {}} />
      </QueryClientProvider>,
    );
    expect(await screen.findByText("Download Whisper Turbo (5 MB)")).toBeTruthy();
    placed = true;
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(screen.queryByText(/Download Whisper Turbo/)).toBeNull());
    expect(fake.calls.filter((c) => c.name === "list_models")).toHaveLength(2);
  });

  it.each([["No thanks"], ["Download and switch"]])(
    "ask for the faster model once: after %s it stays away, also after a failed download and a new start",
    async (button) => {
      localStorage.clear();
      const errors: (string | null)[] = [];
      const fake = fakeTransport((name) => {
        if (name === "list_models") return [];
        if (name === "get_speech_models") return { ...speech, next_job_model: "", parakeet_recommended: true };
        if (name === "get_speaker_model_status") return { state: "ready", model_id: "d", size_bytes: 1 };
        if (name === "download_model") return Promise.reject(new Error("Could not reach the model server."));
        return null;
      });
      setTransport(fake.transport);
      const view = () => (
        <QueryClientProvider client={createQueryClient()}>
          <Banners onError={(t) => errors.push(t)} />
        </QueryClientProvider>
      );
      render(view());
      await screen.findByRole("region", { name: "New model available" });
      await act(async () => fireEvent.click(screen.getByRole("button", { name: button })));
      await waitFor(() => expect(screen.queryByRole("region", { name: "New model available" })).toBeNull());
      if (button === "Download and switch") expect(errors.at(-1)).toContain("Could not reach the model server.");
      cleanup();
      render(view());
      await waitFor(() => expect(fake.calls.filter((c) => c.name === "get_speech_models").length).toBeGreaterThan(1));
      expect(screen.queryByRole("region", { name: "New model available" })).toBeNull();
      localStorage.clear();
    },
  );

  it("leave the speaker model out while a document is open", async () => {
    setTransport(
      fakeTransport((name) => {
        if (name === "list_models") return [];
        if (name === "get_speech_models") return { ...speech, next_job_model: "" };
        if (name === "get_speaker_model_status") return { state: "missing", model_id: "d", size_bytes: 106_000_000 };
        return null;
      }).transport,
    );
    const client = createQueryClient();
    const { rerender } = render(
      <QueryClientProvider client={client}>
        <Banners onError={() => {}} />
      </QueryClientProvider>,
    );
    expect(await screen.findByText("Speaker labels need a one-time 101 MB download")).toBeTruthy();
    rerender(
      <QueryClientProvider client={client}>
        <Banners onError={() => {}} documentOpen />
      </QueryClientProvider>,
    );
    expect(screen.queryByText(/Speaker labels/)).toBeNull();
  });
});

describe("messages in the window", () => {
  it.each([
    ["exported 7b7e0f0c-0a47-4c54-9a0e-3f2a1c9b8d11 as SRT", "exported \u201cInterview\u201d as SRT"],
    ["retrying job 7B7E0F0C-0A47-4C54-9A0E-3F2A1C9B8D11", "retrying job \u201cInterview\u201d"],
    ["enqueued job 00000000-0000-4000-8000-000000000000 (/a.wav)", "enqueued job a job (/a.wav)"],
    ["pipeline done: 11.00s in 900 ms", "pipeline done: 11.00s in 900 ms"],
  ])("%s", (text, shown) => {
    const names: Record<string, string> = { "7b7e0f0c-0a47-4c54-9a0e-3f2a1c9b8d11": "Interview" };
    expect(withJobNames(text, (id) => names[id])).toBe(shown);
  });
});

describe("content search without the search model", () => {
  it.each([
    ["missing", true],
    ["ready", false],
  ])("model %s: keyword hits, with the one-line notice only when it is missing", async (state, noticed) => {
    const hit = { segment_id: 1, job_id: "j", job_name: "Speech", folder_id: null, folder_name: null, speaker_key: "S1", speaker_display_name: null, start_seconds: 0, end_seconds: 11, text: "ask not what your country can do for you", source_kind: "audio", page: null, semantic_rank: null, semantic_similarity: null, fts_rank: 1, score: 0.016 };
    setTransport(
      fakeTransport((name) => {
        if (name === "list_models") return [{ spec: { id: "bge-m3-int8", label: "BGE", size_bytes: 1 }, status: { state } }];
        if (name === "library_search") return [hit];
        return null;
      }).transport,
    );
    render(
      <QueryClientProvider client={createQueryClient()}>
        <ContentSearchResults query="country" scope={null} onOpen={() => {}} />
      </QueryClientProvider>,
    );
    expect(await screen.findByText(hit.text)).toBeTruthy();
    await waitFor(() => expect(screen.queryByText(KEYWORD_ONLY_NOTICE) !== null).toBe(noticed));
  });
});

describe("speaker colours and numbers", () => {
  const sp = (key: string, name: string) => ({ job_id: "j", speaker_key: key, display_name: name, color: null });
  const seg = (key: string) => ({ id: 1, speaker_key: key, start_seconds: 0, end_seconds: 1, text: "x" }) as never;

  it("follow the stored order, whatever order the session holds and whoever still speaks", () => {
    // A speaker added in this session comes last in the session's list but first in the stored order.
    const session = [sp("SPEAKER_01", "Ben"), sp("SPEAKER_02", "Cleo"), sp("SPEAKER_00", "Anna")];
    expect(offeredSpeakers(session, [seg("SPEAKER_02"), seg("SPEAKER_00")]).map((s) => s.display_name)).toEqual(["Anna", "Cleo"]);
    const numbers = speakerNumbers(session);
    expect([...numbers]).toEqual([["SPEAKER_00", 0], ["SPEAKER_01", 1], ["SPEAKER_02", 2]]);

    // Ben no longer speaks: Cleo keeps her colour and her number.
    const offered = offeredSpeakers(session, [seg("SPEAKER_02"), seg("SPEAKER_00")]);
    const ops = { assign: () => {}, rename: () => {}, merge: () => {}, addAndAssign: () => {} };
    render(<SpeakerChip speakerKey="SPEAKER_02" offered={offered} numbers={numbers} readOnly={false} ops={ops} />);
    const chip = screen.getByRole("button", { name: "Speaker: Cleo. Click to change." });
    expect(chip.className).toContain(`tone-${speakerTone(2)}`);
    fireEvent.click(chip);
    expect(screen.getByRole("button", { name: "Choose Cleo" }).textContent).toBe("S3");
    expect(screen.getByRole("button", { name: "Choose Anna" }).textContent).toBe("S1");
  });
});

describe("selection toolbar", () => {
  // The transcript spans 248..1200 (the sidebar ends at 248); the toolbar is 300 wide.
  it.each([
    ["a selection at the transcript's left edge stays clear of the sidebar", 260, 402],
    ["one in the middle stays centred over it", 700, 700],
    ["one at the right edge stays in the window", 1190, 1046],
  ])("%s", (_what, centre, placed) => {
    expect(clampToolbarCentre(centre, 300, 248, 1200)).toBe(placed);
  });
  it("starts a toolbar wider than the transcript at its left edge", () => {
    expect(clampToolbarCentre(300, 600, 248, 700)).toBe(552);
  });
});

describe("a report link where no mail program is set", () => {
  it("says so and copies the address", async () => {
    const fake = fakeTransport((name) => (name === "plugin:opener|open_url" ? Promise.reject(new Error("No application is registered as handling this file")) : null));
    setTransport(fake.transport);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      render(<ReportLink context="Library" variant="button" />);
      fireEvent.click(screen.getByRole("button", { name: "Report an issue" }));
      expect((await screen.findByRole("status")).textContent).toBe(` No mail program opened. Write to ${FEEDBACK_MAILBOX} (the address is copied).`);
      expect(writeText).toHaveBeenCalledWith(FEEDBACK_MAILBOX);
      expect(fake.calls.find((c) => c.name === "plugin:opener|open_url")).toBeTruthy();
    } finally {
      Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    }
  });
});

describe("a toast that stays", () => {
  it("keeps clear of the Ask anything input", () => {
    const input = document.createElement("form");
    input.setAttribute("data-toast-clear", "");
    input.getBoundingClientRect = () => ({ top: window.innerHeight - 90, bottom: window.innerHeight - 20, left: 0, right: 0, width: 0, height: 70, x: 0, y: 0, toJSON: () => ({}) });
    document.body.append(input);
    try {
      render(<Toasts error={null} notice="Transcribing without speaker labels" onDismissError={() => {}} onDismissNotice={() => {}} view="ask" />);
      expect(screen.getByRole("status").style.bottom).toBe("102px");
    } finally {
      input.remove();
    }
    cleanup();
    render(<Toasts error={null} notice="Saved" onDismissError={() => {}} onDismissNotice={() => {}} view="library" />);
    expect(screen.getByRole("status").style.bottom).toBe("");
  });
});
