// The name-detector offer before a personal-data scan, against a fake back end: when it is skipped,
// the remembered decline, the disk warning and the downloads one after another.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { DETECTOR_DECLINED_KEY, diskWarning, offerPlan, useNameDetectorOffer, type OfferRow } from "../src/features/pii/NameDetectorOffer";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

const MiB = 1024 * 1024;
const row = (id: string, state: string, size: number, label = id): OfferRow => ({ spec: { id, label, size_bytes: size }, status: { state } });
const ner = (state: string) => row("eu-pii-ner", state, 278_736_360, "Personal-data detector");
const tok = (state: string) => row("eu-pii-tokenizer", state, 16_781_584, "Detector tokenizer");

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe("offer rules", () => {
  it("asks only when both models are known, one is missing and no decline is stored", () => {
    expect(offerPlan([ner("ready"), tok("ready")], false)).toEqual({ kind: "go" });
    expect(offerPlan([ner("missing")], false)).toEqual({ kind: "go" });
    expect(offerPlan([ner("missing"), tok("missing")], true)).toEqual({ kind: "go" });
    const plan = offerPlan([tok("ready"), ner("missing")], false);
    expect(plan).toEqual({
      kind: "ask",
      missing: [ner("missing")],
      sizeMb: 282,
      withoutText: "Without it, only the patterns run: names of people, companies and places may be missed.",
    });
    // With the local AI model ready, finding without the detector is the slow way.
    const withLlm = offerPlan([tok("ready"), ner("missing"), row("qwen3-4b-instruct-q4", "ready", 1, "Qwen")], false);
    expect(withLlm.kind === "ask" && withLlm.withoutText).toBe("Without it, the AI model reads the transcript, which takes a few minutes.");
  });

  it("warns when a missing model would not leave 500 MiB free", () => {
    const missing = [ner("missing"), tok("missing")];
    expect(diskWarning(missing, null)).toBeNull();
    expect(diskWarning(missing, { free_bytes: 278_736_360 + 500 * MiB, free_human: "766.3 MB" })).toBeNull();
    expect(diskWarning(missing, { free_bytes: 278_736_359 + 500 * MiB, free_human: "766.3 MB" })).toBe("Not enough free disk space: 766.3 MB available.");
    expect(diskWarning(missing, { free_bytes: 0, free_human: "0 B" })).toBe("Not enough free disk space: 0 B available.");
  });
});

function Harness() {
  const offer = useNameDetectorOffer();
  const [answer, setAnswer] = useState("none");
  return (
    <>
      <button type="button" onClick={() => void offer.ask().then(setAnswer)}>
        Scan
      </button>
      <output data-testid="answer">{answer}</output>
      {offer.dialog}
    </>
  );
}

function backEnd(initial: OfferRow[], free = 100 * 1024 * MiB, failDownload: string | null = null) {
  let rows = initial;
  let started = 0;
  const fake = fakeTransport((name, args) => {
    switch (name) {
      case "list_models":
        return rows;
      case "get_free_space":
        return { free_bytes: free, free_human: free === 0 ? "0 B" : "100.0 GB", threshold_bytes: 10737418240, threshold_human: "10.0 GB", data_dir: "/d" };
      case "download_model": {
        const id = (args as { request: { model_id: string } }).request.model_id;
        if (failDownload === id) return Promise.reject("Download failed: network is unreachable");
        // The first download reports at once, before the dialog has drawn it.
        if (pending.length === 0 && !started++) fake.emit("transcription-event", { event: "download_progress", model_id: id, percent: 5 });
        return new Promise((resolve) => {
          pending.push(() => {
            rows = rows.map((r) => (r.spec.id === id ? { ...r, status: { state: "ready" } } : r));
            resolve({ model_id: id });
          });
        });
      }
      default:
        return null;
    }
  });
  const pending: (() => void)[] = [];
  setTransport(fake.transport);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <Harness />
    </QueryClientProvider>,
  );
  return { fake, pending };
}

const answer = () => screen.getByTestId("answer").textContent;
const names = (fake: ReturnType<typeof fakeTransport>) => fake.calls.map((c) => c.name);

describe("name-detector offer", () => {
  it("goes on without a dialog when both models are ready", async () => {
    const { fake } = backEnd([ner("ready"), tok("ready")]);
    fireEvent.click(screen.getByText("Scan"));
    await waitFor(() => expect(answer()).toBe("go"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(names(fake)).not.toContain("get_free_space");
  });

  it("stores the decline only when ticked, and then never asks again", async () => {
    backEnd([ner("missing"), tok("missing")]);
    fireEvent.click(screen.getByText("Scan"));
    const dialog = await screen.findByRole("dialog", { name: "Find personal data faster" });
    expect(dialog.textContent).toContain("One-time 282 MB download. Without it, only the patterns run: names of people, companies and places may be missed.");
    fireEvent.click(screen.getByText("Not now"));
    await waitFor(() => expect(answer()).toBe("cancel"));
    expect(localStorage.getItem(DETECTOR_DECLINED_KEY)).toBeNull();

    fireEvent.click(screen.getByText("Scan"));
    await screen.findByRole("dialog");
    fireEvent.click(screen.getByLabelText("Don't ask again (install later in Settings)"));
    fireEvent.click(screen.getByText("Find without it"));
    await waitFor(() => expect(answer()).toBe("go"));
    expect(localStorage.getItem(DETECTOR_DECLINED_KEY)).toBe("1");

    cleanup();
    const again = backEnd([ner("missing"), tok("missing")]);
    fireEvent.click(screen.getByText("Scan"));
    await waitFor(() => expect(answer()).toBe("go"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(names(again.fake)).not.toContain("get_free_space");
  });

  it("disables the download when the disk is nearly full", async () => {
    backEnd([ner("missing"), tok("missing")], 0);
    fireEvent.click(screen.getByText("Scan"));
    expect(await screen.findByText("Not enough free disk space: 0 B available.")).toBeTruthy();
    expect((screen.getByText("Download and find") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await waitFor(() => expect(answer()).toBe("cancel"));
  });

  it("downloads the missing models one after another with their progress, then goes on", async () => {
    const { fake, pending } = backEnd([ner("missing"), tok("missing")]);
    fireEvent.click(screen.getByText("Scan"));
    fireEvent.click(await screen.findByText("Download and find"));
    await waitFor(() => expect(pending).toHaveLength(1));
    expect(await screen.findByText("Downloading Personal-data detector · 5%")).toBeTruthy();
    expect((screen.getByText("Downloading…") as HTMLButtonElement).disabled).toBe(true);
    act(() => fake.emit("transcription-event", { event: "download_progress", model_id: "eu-pii-tokenizer", percent: 90 }));
    act(() => fake.emit("transcription-event", { event: "download_progress", model_id: "eu-pii-ner", percent: 41.6 }));
    expect(await screen.findByText("Downloading Personal-data detector · 42%")).toBeTruthy();
    act(() => pending.shift()!());
    await waitFor(() => expect(pending).toHaveLength(1));
    expect(await screen.findByText("Downloading Detector tokenizer · 0%")).toBeTruthy();
    act(() => pending.shift()!());
    await waitFor(() => expect(answer()).toBe("go"));
    expect(fake.calls.filter((c) => c.name === "download_model").map((c) => c.args)).toEqual([
      { request: { model_id: "eu-pii-ner" } },
      { request: { model_id: "eu-pii-tokenizer" } },
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows a failed download and cancels with Close", async () => {
    backEnd([ner("ready"), tok("missing")], 100 * 1024 * MiB, "eu-pii-tokenizer");
    fireEvent.click(screen.getByText("Scan"));
    fireEvent.click(await screen.findByText("Download and find"));
    expect(await screen.findByText("Download failed: network is unreachable")).toBeTruthy();
    fireEvent.click(screen.getByText("Close"));
    await waitFor(() => expect(answer()).toBe("cancel"));
  });
});
