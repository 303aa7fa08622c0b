// The welcome tour: the tier and model advice for a machine, disk shortfalls, and the tour itself —
// the hardware it reads, the speech model it downloads by itself, must-complete steps that hold
// Continue and Escape, Skip marks, completion, and a re-run that keeps finished steps done.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { catalogModels, diskWarnings, performanceSentence, recommendedSpeechModel, sizeText, tierOf, type HardwareRecord } from "../src/features/onboarding/logic";
import { OnboardingProvider, useOnboarding } from "../src/features/onboarding/OnboardingTour";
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

describe("advice for a machine", () => {
  it.each<[string, HardwareRecord, string, string]>([
    ["16 GiB", hw(16, 8), "great", "parakeet-ultra"],
    ["6 GiB, 4 cores", hw(6, 4), "limited", "whisper-small"],
    ["laptop on battery, 8 cores, 16 GiB", hw(16, 8, { on_ac_power: false, fanless: true }), "good", "parakeet-ultra"],
    ["10 GiB", hw(10, 8), "modest", "parakeet-ultra"],
  ])("%s", (_, h, tier, model) => {
    expect(tierOf(h)).toBe(tier);
    expect(recommendedSpeechModel(h)).toBe(model);
  });

  it("counts the shortfall after the 500 MiB reserve and writes it in binary units", () => {
    const m = (size: number) => ({ id: "m", label: "M", size, state: "missing", files: ["m.bin"], folder: null, problem: null, holds: null, fileSize: null });
    const [w] = diskWarnings(2_000_000_000, [m(2_500_000_000)]);
    expect(w.short).toBe(1_024_288_000);
    expect(sizeText(w.short)).toBe("976.8 MB");
    expect(sizeText(512)).toBe("512 B");
    expect(diskWarnings(100, [m(1)])[0].short).toBe(1);
  });

  it("sizes a model by its whole download, companions included", () => {
    const rows = [
      {
        spec: { id: "parakeet-ultra", label: "P", size_bytes: 42, filename: "p.onnx" },
        status: { state: "missing" },
        download_bytes: 953,
        files: [{ filename: "p.onnx", present: false }, { filename: "p.onnx.data", present: true }],
        folder: "/m",
      },
      { spec: { id: "silero-vad", label: "S", size_bytes: 2, filename: "s.onnx" }, status: { state: "ready" } },
      { spec: { id: "whisper-small", label: "W", size_bytes: 2 }, status: { state: "missing", problem: "model file /m/w.bin is not a whisper model" } },
      {
        spec: { id: "whisper-medium", label: "M", size_bytes: 540, filename: "m.bin" },
        status: { state: "ready", size_bytes: 148, holds: "Whisper base.en (English only)" },
      },
      { nonsense: true },
    ];
    expect(catalogModels(rows)).toEqual([
      { id: "parakeet-ultra", label: "P", size: 953, state: "missing", files: ["p.onnx", "p.onnx.data"], folder: "/m", problem: null, holds: null, fileSize: null },
      { id: "silero-vad", label: "S", size: 2, state: "ready", files: ["s.onnx"], folder: null, problem: null, holds: null, fileSize: null },
      { id: "whisper-small", label: "W", size: 2, state: "missing", files: [], folder: null, problem: "model file /m/w.bin is not a whisper model", holds: null, fileSize: null },
      { id: "whisper-medium", label: "M", size: 540, state: "ready", files: ["m.bin"], folder: null, problem: null, holds: "Whisper base.en (English only)", fileSize: 148 },
    ]);
  });

  it("says how fast the machine is", () => {
    expect(performanceSentence(hw(16, 8, { is_laptop: true }), false)).toBe(
      "Test CPU will transcribe several times faster than realtime, no graphics card needed. Laptops slow down as they heat up.",
    );
    expect(performanceSentence(hw(6, 4, { cpu_brand: null }), false)).toBe("Your machine will transcribe slowly, on the small model.");
  });
});

const rows = (ready: Set<string>) =>
  ["parakeet-ultra", "silero-vad", "nemotron-3-diarization-int8", "bge-m3-int8", "bge-m3-tokenizer", "qwen3-4b-instruct-q4"].map((id) => ({
    spec: { id, label: id, size_bytes: 1000 },
    status: { state: ready.has(id) ? "ready" : "missing" },
  }));

function Rerun() {
  const o = useOnboarding();
  return (
    <button type="button" onClick={() => o?.open()}>
      Re-run
    </button>
  );
}

function renderTour(ready: Set<string>) {
  const fake = fakeTransport((name, args) => {
    if (name === "detect_hardware") return { hardware: hw(16, 8, { os: "linux" }) };
    if (name === "get_free_space") return { free_bytes: 100e9 };
    if (name === "list_models") return rows(ready);
    if (name === "download_model") {
      ready.add((args.request as { model_id: string }).model_id);
      return { ok: true };
    }
    return null;
  });
  setTransport(fake.transport);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <OnboardingProvider platform="Linux x86_64">
        <Rerun />
      </OnboardingProvider>
    </QueryClientProvider>,
  );
  return fake;
}

const continueButton = () => screen.getByRole("button", { name: /^(Continue|Start transcribing)$/ }) as HTMLButtonElement;
const stepId = () => screen.getByTestId("onboarding").dataset.step;

beforeEach(() => {
  localStorage.clear();
  prefStore().resetOnboarding();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe("the tour", () => {
  it("reads the hardware, downloads the models by itself, holds must-complete steps, and completes", async () => {
    const fake = renderTour(new Set());
    expect(screen.getByText("1 of 7 · For your eyes only")).toBeTruthy();
    expect(screen.getByText("Your data stays on this PC.")).toBeTruthy();
    fireEvent.click(continueButton());
    expect(await screen.findByTestId("tour-tier")).toBeTruthy();
    expect(screen.getByTestId("tour-tier").textContent).toBe("Excellent");
    fireEvent.click(screen.getByRole("button", { name: "Skip" }));
    expect(stepId()).toBe("asr-model");
    // Must complete: no close button, Escape does nothing, Continue waits for the download.
    expect(screen.queryByRole("button", { name: "Close onboarding" })).toBeNull();
    fireEvent.keyDown(screen.getByTestId("onboarding"), { key: "Escape" });
    expect(stepId()).toBe("asr-model");
    await vi.waitFor(() => expect(continueButton().disabled).toBe(false));
    expect(fake.calls.filter((c) => c.name === "download_model").map((c) => c.args)).toEqual([{ request: { model_id: "parakeet-ultra" } }]);
    expect(fake.calls.filter((c) => c.name === "set_asr_engine").map((c) => c.args)).toEqual([{ request: { engine: "parakeet" } }]);
    fireEvent.click(continueButton());
    // The auxiliary models, one after another.
    await vi.waitFor(() => expect(continueButton().disabled).toBe(false), { timeout: 8000 });
    expect(fake.calls.filter((c) => c.name === "download_model").map((c) => (c.args as { request: { model_id: string } }).request.model_id)).toEqual([
      "parakeet-ultra",
      "silero-vad",
      "nemotron-3-diarization-int8",
      "bge-m3-int8",
      "bge-m3-tokenizer",
    ]);
    fireEvent.click(continueButton());
    expect(continueButton().disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    expect(screen.getByText("Skipped. Add it later in Settings.")).toBeTruthy();
    await vi.waitFor(() => expect(continueButton().disabled).toBe(false));
    fireEvent.click(continueButton());
    // The dictation line follows the configured mode: tap is the default.
    expect(screen.getByText("Press Ctrl+Shift+Space, speak, then pause to finish.")).toBeTruthy();
    act(() => prefStore().setDictationMode("push_to_talk"));
    expect(screen.getByText("Hold Ctrl+Shift+Space, speak, release.")).toBeTruthy();
    act(() => prefStore().setDictationMode("tap"));
    fireEvent.click(screen.getByRole("radio", { name: /Auto-paste/ }));
    expect(prefStore().getState().dictationPasteMode).toBe("auto_paste");
    fireEvent.keyDown(screen.getByRole("radio", { name: /Auto-paste/ }), { key: "ArrowRight" });
    expect(prefStore().getState().dictationPasteMode).toBe("clipboard_only");
    expect(document.activeElement).toBe(screen.getByRole("radio", { name: /Clipboard/ }));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowLeft" });
    expect(prefStore().getState().dictationPasteMode).toBe("auto_paste");
    fireEvent.click(continueButton());
    expect(continueButton().textContent).toBe("Start transcribing");
    fireEvent.click(continueButton());
    expect(screen.queryByTestId("onboarding")).toBeNull();
    const state = prefStore().getState().onboardingState!;
    expect(state.completedAt).not.toBeNull();
    expect(state.skipped).toBe(false);
    expect(state.stepProgress).toEqual({ hardware: "skipped", "asr-model": "done", "auxiliary-models": "done", llm: "done" });
    expect(prefStore().getState().privacyOnboardingSeen).toBe(true);

    // Re-run: the finished steps stay done, so the speech-model step lets Continue at once.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Re-run" })));
    expect(stepId()).toBe("philosophy");
    const dots = screen.getByRole("list", { name: "Onboarding progress" }).querySelectorAll("li");
    expect([...dots].map((d) => d.dataset.status)).toEqual(["", "skipped", "done", "done", "done", "", ""]);
    fireEvent.click(continueButton());
    fireEvent.click(continueButton());
    expect(stepId()).toBe("asr-model");
    expect(continueButton().disabled).toBe(false);
  });

  it("Escape on the first step completes the tour as skipped", async () => {
    renderTour(new Set());
    fireEvent.keyDown(screen.getByTestId("onboarding"), { key: "Escape" });
    expect(screen.queryByTestId("onboarding")).toBeNull();
    expect(prefStore().getState().onboardingState?.skipped).toBe(true);
  });
});

