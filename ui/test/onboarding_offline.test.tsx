// The welcome tour on a machine without a connection: a failed download leaves the step open to
// Skip, Close and Escape, names every file a hand-placed copy needs and the folder, and takes a
// Whisper model placed by hand. Each file runs with its own preference store, and the steps' marks
// carry from one test to the next.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { type HardwareRecord } from "../src/features/onboarding/logic";
import { OnboardingProvider } from "../src/features/onboarding/OnboardingTour";
import { setTransport } from "../src/ipc/transport";
import { prefStore } from "../src/prefs";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

const hw = (gib: number, cores: number, extra: Partial<HardwareRecord> = {}): HardwareRecord => ({
  total_mem_mib: gib * 1024,
  n_cpus: cores,
  on_ac_power: true,
  fanless: false,
  cpu_brand: "Test CPU",
  ...extra,
});
const continueButton = () => screen.getByRole("button", { name: /^(Continue|Start transcribing|Done)$/ }) as HTMLButtonElement;
const stepId = () => screen.getByTestId("onboarding").dataset.step;

beforeEach(() => {
  localStorage.clear();
  prefStore().resetOnboarding();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

// The machine without a connection: every download fails with the back end's text.
function renderOffline() {
  const folder = "/data/models";
  const files: Record<string, string[]> = {
    "parakeet-ultra": ["parakeet-ultra-encoder.onnx", "parakeet-ultra-encoder.onnx.data", "parakeet-ultra-decoder.onnx", "parakeet-ultra-tokenizer.json"],
    "whisper-large-v3-turbo": ["ggml-large-v3-turbo-q5_0.bin"],
    "whisper-medium": ["ggml-medium-q5_0.bin"],
    "whisper-small": ["ggml-small-q5_1.bin"],
    "silero-vad": ["silero-vad-v5.onnx"],
    "nemotron-3-diarization-int8": ["nemotron3-diar-int8.onnx", "nemotron3-diar-int8.onnx.data"],
    "bge-m3-int8": ["bge-m3-int8.onnx"],
    "bge-m3-tokenizer": ["bge-m3-tokenizer.json"],
    "qwen3-4b-instruct-q4": ["q.gguf"],
  };
  const labels: Record<string, string> = { "whisper-large-v3-turbo": "Whisper Turbo", "whisper-medium": "Whisper Medium", "whisper-small": "Whisper Small" };
  const placed = new Map<string, string | null>(); // model id -> problem (null: ready)
  const holds = new Map<string, string>(); // model id -> the whisper model its ready file is
  const fake = fakeTransport((name) => {
    if (name === "detect_hardware") return { hardware: hw(16, 8, { os: "linux" }) };
    if (name === "get_free_space") return { free_bytes: 100e9 };
    if (name === "list_models")
      return Object.entries(files).map(([id, names]) => ({
        spec: { id, label: labels[id] ?? id, size_bytes: 1000, filename: names[0] },
        status: placed.has(id)
          ? placed.get(id) === null
            ? { state: "ready", ...(holds.has(id) ? { holds: holds.get(id) } : {}) }
            : { state: "missing", problem: placed.get(id) }
          : { state: "missing" },
        files: names.map((filename) => ({ filename, present: false })),
        folder,
      }));
    if (name === "download_model") return Promise.reject(new Error("Could not connect to the model server."));
    if (name === "get_speech_models") {
      const info = (id: string, label: string) => ({ id, label, download_bytes: 1000, installed: placed.has(id) && placed.get(id) === null });
      return {
        engine: "whisper",
        next_job_model: "whisper-small",
        whisper: info("whisper-small", "Whisper Small"),
        parakeet: info("parakeet-ultra", "Parakeet"),
        parakeet_languages: [],
        parakeet_recommended: true,
      };
    }
    return null;
  });
  setTransport(fake.transport);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <OnboardingProvider platform="Linux x86_64">
        <p>layout</p>
      </OnboardingProvider>
    </QueryClientProvider>,
  );
  return { fake, placed, holds };
}

describe("the tour without a connection", () => {
  it("ends saying that no transcription model is in place, and where to get one, when every model step was skipped", async () => {
    renderOffline();
    fireEvent.click(continueButton());
    fireEvent.click(continueButton());
    await screen.findByTestId("tour-way-on");
    fireEvent.click(screen.getByRole("button", { name: "Skip" }));
    await screen.findByTestId("tour-way-on");
    fireEvent.click(screen.getByRole("button", { name: "Skip" }));
    expect(stepId()).toBe("llm");
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    await vi.waitFor(() => expect(continueButton().disabled).toBe(false));
    fireEvent.click(continueButton());
    fireEvent.click(continueButton());
    expect(stepId()).toBe("all-set");
    expect(await screen.findByText("No transcription model yet.")).toBeTruthy();
    expect(screen.getByText(/can't be transcribed until one is in place\. Download one from the banner above the library or in\s+Settings › Transcription/)).toBeTruthy();
    expect(screen.queryByText("You're all set.")).toBeNull();
    expect(screen.queryByText("Drop a file or hit Record.")).toBeNull();
    expect(continueButton().textContent).toBe("Done");
    fireEvent.click(continueButton());
    expect(screen.queryByTestId("onboarding")).toBeNull();
  });
  it("Escape leaves the failed step, and Skip marks it skipped", async () => {
    renderOffline();
    fireEvent.click(continueButton());
    fireEvent.click(continueButton());
    await screen.findByTestId("tour-way-on");
    fireEvent.click(screen.getByRole("button", { name: "Skip" }));
    expect(stepId()).toBe("auxiliary-models");
    expect(prefStore().getState().onboardingState!.stepProgress["asr-model"]).toBe("skipped");
    await screen.findByTestId("tour-way-on");
    fireEvent.keyDown(screen.getByTestId("onboarding"), { key: "Escape" });
    expect(screen.queryByTestId("onboarding")).toBeNull();
    expect(prefStore().getState().onboardingState?.skipped).toBe(true);
  });
  it("offers a way on after a failed download: the files to place by hand, an installed Whisper model, Skip", async () => {
    const { fake, placed, holds } = renderOffline();
    fireEvent.click(continueButton());
    fireEvent.click(screen.getByRole("button", { name: "Skip" }));
    expect(stepId()).toBe("asr-model");
    const way = await screen.findByTestId("tour-way-on");
    // The hint names the folder and every file of the model, and the Whisper names that stand in.
    const hint = within(way).getByTestId("tour-by-hand");
    expect(hint.textContent).toContain("/data/models");
    expect([...hint.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "parakeet-ultra-encoder.onnx",
      "parakeet-ultra-encoder.onnx.data",
      "parakeet-ultra-decoder.onnx",
      "parakeet-ultra-tokenizer.json",
    ]);
    expect(within(way).getByTestId("tour-whisper-names").textContent).toBe(
      "Or use Whisper: copy one Whisper model file there under one of these names: ggml-large-v3-turbo-q5_0.bin (Whisper Turbo), ggml-medium-q5_0.bin (Whisper Medium) or ggml-small-q5_1.bin (Whisper Small).",
    );
    expect(continueButton().disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Close onboarding" })).toBeTruthy();

    // A file placed by hand under the wrong name is refused with the reason; one under a fitting name is offered.
    placed.set("whisper-large-v3-turbo", "model file /data/models/ggml-large-v3-turbo-q5_0.bin does not fit; it would load under the name ggml-small-q5_1.bin");
    // The file that loads is offered as the model its header says it is.
    placed.set("whisper-small", null);
    holds.set("whisper-small", "Whisper base.en (English only)");
    fireEvent.click(within(way).getByRole("button", { name: "Check again" }));
    await screen.findByText(/it would load under the name ggml-small-q5_1.bin/);
    fireEvent.click(await screen.findByRole("button", { name: "Use Whisper base.en (English only)" }));
    await vi.waitFor(() => expect(continueButton().disabled).toBe(false));
    expect(fake.calls.filter((c) => c.name === "set_asr_engine").map((c) => c.args)).toEqual([{ request: { engine: "whisper" } }]);
    expect(screen.getByText("Using Whisper base.en (English only).")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Skip" })).toBeNull();
    fireEvent.click(continueButton());

    // The auxiliary models fail as well: every file still missing is named, no card waits for a
    // download that will never start, and Skip goes on.
    expect(stepId()).toBe("auxiliary-models");
    const aux = await screen.findByTestId("tour-way-on");
    expect([...within(aux).getByTestId("tour-by-hand").querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "silero-vad-v5.onnx",
      "nemotron3-diar-int8.onnx",
      "nemotron3-diar-int8.onnx.data",
      "bge-m3-int8.onnx",
      "bge-m3-tokenizer.json",
    ]);
    const cards = screen.getAllByTestId("tour-model-card");
    expect(cards.map((c) => c.dataset.state)).toEqual(["error", "missing", "missing", "missing"]);
    expect(screen.queryByRole("button", { name: "Waiting…" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Skip" }));
    expect(stepId()).toBe("llm");
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    await vi.waitFor(() => expect(continueButton().disabled).toBe(false));
    fireEvent.click(continueButton());
    fireEvent.click(continueButton());
    // With the placed model the tour ends as usual.
    expect(await screen.findByText("You're all set.")).toBeTruthy();
    expect(screen.getByText("Drop a file or hit Record.")).toBeTruthy();
    expect(continueButton().textContent).toBe("Start transcribing");
    fireEvent.click(continueButton());
    expect(screen.queryByTestId("onboarding")).toBeNull();
    expect(prefStore().getState().onboardingState!.stepProgress).toEqual({ hardware: "skipped", "asr-model": "done", "auxiliary-models": "skipped", llm: "done" });
  });
});
