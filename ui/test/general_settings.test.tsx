// The settings screen's general categories: each control calls its command with the right
// arguments at once (or sets the preference store), the silence slider stays in its range, the
// browser-extension host takes a trimmed id, diagnostics name and sizes, and the hardware lines.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { SettingsScreen } from "../src/features/settings/SettingsScreen";
import { archiveSize, diagnosticsName, hardwareLines, memoryText } from "../src/features/settings/generalLogic";
import { setTransport } from "../src/ipc/transport";
import { prefStore } from "../src/prefs";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

const speech = {
  engine: "whisper",
  parakeet_recommended: false,
  parakeet: { id: "parakeet-ultra", label: "Vizudavo Vurer", installed: false, download_bytes: 953_377_324 },
  whisper: { id: "whisper-small", label: "Whisper Small", installed: true, download_bytes: 190_000_000 },
};
const hardware = {
  hardware: { cpu_brand: "Test CPU", n_cpus: 8, n_physical_cpus: 4, n_perf_cores: null, total_mem_mib: 16384, avail_mem_mib: 9000, os: "linux", on_ac_power: true, fanless: null, is_laptop: false },
  recommended_profile: "workstation",
  recommended: { profile: "workstation", parallel: true, whisper_threads: 8, diarize_threads: 2, model_override: null },
};

function open(category: string, answer: (name: string, args: Record<string, unknown>) => unknown = () => null) {
  const fake = fakeTransport((name, args) => {
    if (name === "get_speech_models") return answer(name, args) ?? speech;
    if (name === "detect_hardware") return hardware;
    if (name === "get_default_paragraph_style") return "balanced";
    if (name === "get_auto_update_enabled") return false;
    if (name === "browser_extension_host_installed") return false;
    if (name === "get_free_space") return { free_human: "12.0 GB", threshold_human: "2.0 GB" };
    return answer(name, args);
  });
  setTransport(fake.transport);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <SettingsScreen initialCategory={category} platform="Linux x86_64" onBack={() => {}} />
    </QueryClientProvider>,
  );
  return fake;
}

const argsOf = (fake: ReturnType<typeof fakeTransport>, name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);

describe("general categories", () => {
  it("no general category is empty any more", () => {
    for (const c of ["transcription", "dictation", "recording", "editor", "performance", "updates", "about"]) {
      open(c);
      expect(document.body.textContent).not.toContain("not part of this build");
      cleanup();
    }
  });

  it("the speech engine switches and downloads at once", async () => {
    const fake = open("transcription");
    expect(await screen.findByText("Needs 8 GB of memory; this computer has less.")).toBeTruthy();
    expect(screen.getByText("Whisper Small — downloaded")).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: /Vizudavo Vurer/ }));
    await vi.waitFor(() => expect(argsOf(fake, "set_asr_engine")).toEqual([{ request: { engine: "parakeet" } }]));
    fireEvent.click(screen.getByRole("button", { name: "Download Vizudavo Vurer (909 MB)" }));
    await vi.waitFor(() => expect(argsOf(fake, "download_model")).toEqual([{ request: { model_id: "parakeet-ultra" } }]));
  });

  it("a chosen engine stays chosen when a read of the models that was already on its way comes back", async () => {
    let reads = 0;
    let stale: (v: unknown) => void = () => {};
    let stored: (v: unknown) => void = () => {};
    const fake = fakeTransport((name) => {
      if (name === "get_speech_models") {
        reads += 1;
        if (reads === 1) return { ...speech, engine: "parakeet" };
        if (reads === 2) return new Promise((resolve) => (stale = resolve));
        return new Promise(() => {});  // the read after the change: still on its way
      }
      if (name === "detect_hardware") return hardware;
      if (name === "set_asr_engine") return new Promise((resolve) => (stored = resolve));
      return null;
    });
    setTransport(fake.transport);
    const client = createQueryClient();
    render(
      <QueryClientProvider client={client}>
        <SettingsScreen initialCategory="transcription" platform="Linux x86_64" onBack={() => {}} />
      </QueryClientProvider>,
    );
    const whisper = await screen.findByRole("radio", { name: /^Whisper/ });
    await act(async () => void client.invalidateQueries({ queryKey: ["models", "speech"] }));
    await vi.waitFor(() => expect(reads).toBe(2));
    fireEvent.click(whisper);
    await vi.waitFor(() => expect(argsOf(fake, "set_asr_engine")).toEqual([{ request: { engine: "whisper" } }]));
    // The earlier read answers while the choice is still being stored.
    await act(async () => stale({ ...speech, engine: "parakeet" }));
    expect((screen.getByRole("radio", { name: /^Whisper/ }) as HTMLInputElement).checked).toBe(true);
    await act(async () => stored(null));
    expect((screen.getByRole("radio", { name: /^Whisper/ }) as HTMLInputElement).checked).toBe(true);
  });

  it("dictation: Linux has no shortcut choice and no Accessibility note; the slider stays in range; pre-load calls the back end", async () => {
    const fake = open("dictation", (name) => (name === "set_dictation_prewarm" ? Promise.reject(new Error("no model")) : null));
    expect(screen.getByText("Press Ctrl+Shift+Space to dictate anywhere.")).toBeTruthy();
    expect(screen.queryByRole("group", { name: "Shortcut" })).toBeNull();
    expect(screen.getByRole("radio", { name: "Auto-paste" })).toBeTruthy();
    expect(screen.getByRole("radio", { name: "Clipboard (paste with Ctrl+V)" })).toBeTruthy();
    const slider = screen.getByRole("slider", { name: "Silence threshold" });
    for (const [typed, stored] of [["100", 500], ["9000", 3000], ["2200", 2200]] as const) {
      fireEvent.change(slider, { target: { value: typed } });
      expect(prefStore().getState().dictationSilenceMs).toBe(stored);
    }
    expect(screen.getByTestId("silence-value").textContent).toBe("2.2 s");
    fireEvent.click(screen.getByRole("radio", { name: "Push-to-talk" }));
    expect(screen.queryByRole("slider")).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: /Pre-load the speech model/ }));
    expect(prefStore().getState().dictationPreWarm).toBe(true);
    expect(await screen.findByText(/no model/)).toBeTruthy();
    expect(argsOf(fake, "set_dictation_prewarm")).toEqual([{ enabled: true }]);
  });

  it("recording on Linux speaks of no other system", async () => {
    open("recording");
    const category = await screen.findByTestId("settings-recording");
    await within(category).findByText(/Lets the browser tell Talvora/);
    expect(category.textContent).not.toMatch(/macOS|Windows/);
  });

  it("recording: the video format is named as its file is, and the extension's read-me is no dead link", async () => {
    const fake = open("recording");
    const category = within(await screen.findByTestId("settings-recording"));
    expect(await category.findByText("Video — screen + audio (.mov)")).toBeTruthy();
    const hint = await category.findByText(/Install the extension in developer mode/);
    // No address is known for the read-me in this build: it is named, not linked.
    expect(hint.textContent).toContain("(see the README that comes with it)");
    expect(within(hint).queryByRole("button", { name: "README" })).toBeNull();
    expect(fake.calls.some((c) => c.name === "plugin:opener|open_url")).toBe(false);
  });

  it("recording: the browser host installs with a trimmed id and shows what the back end says", async () => {
    let installed = false;
    const fake = open("recording", (name) => {
      if (name === "install_browser_extension_host") {
        installed = true;
        return "/home/u/.config/manifest.json";
      }
      return null;
    });
    const row = within(await screen.findByTestId("browser-chrome"));
    const install = row.getByRole("button", { name: "Install" }) as HTMLButtonElement;
    expect(install.disabled).toBe(true);
    fireEvent.change(row.getByRole("textbox", { name: "Chrome extension ID" }), { target: { value: "  abcdefghijklmnopabcdefghijklmnop " } });
    expect(install.disabled).toBe(false);
    fake.calls.length = 0;
    const answer = fake.transport.invoke;
    fake.transport.invoke = (name, args) => (name === "browser_extension_host_installed" && args.browser === "chrome" ? Promise.resolve(installed) : answer(name, args));
    fireEvent.click(install);
    await vi.waitFor(() => expect(row.getByText("Installed")).toBeTruthy());
    expect(argsOf(fake, "install_browser_extension_host")).toEqual([{ browser: "chrome", extensionId: "abcdefghijklmnopabcdefghijklmnop" }]);
    expect(screen.getByText("12.0 GB free. Below 2.0 GB, video records as audio.")).toBeTruthy();
  });

  it("editor and performance apply at once", async () => {
    const fake = open("editor");
    await screen.findByText(/Splits long turns/);
    fireEvent.click(screen.getByRole("radio", { name: "One paragraph per speaker turn" }));
    await vi.waitFor(() => expect(argsOf(fake, "set_default_paragraph_style")).toEqual([{ request: { style: "speaker" } }]));
    fireEvent.click(screen.getByRole("switch", { name: "Highlight edited paragraphs" }));
    expect(prefStore().getState().showEditedMarker).toBe(true);
    cleanup();
    open("performance");
    fireEvent.click(screen.getByRole("radio", { name: "Maximum speed" }));
    expect(prefStore().getState().performanceMode).toBe("maxspeed");
    expect((await screen.findByTestId("hardware-lines")).textContent).toContain("cpu: Test CPU · 8 logical · 4 physical");
  });

  it("updates say Linux has no updater; the switch is stored", async () => {
    const fake = open("updates");
    expect(screen.getByTestId("updates-note").textContent).toMatch(/no automatic updater/);
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    const sw = await screen.findByRole("switch", { name: /Allow update checks/ });
    await vi.waitFor(() => expect((sw as HTMLInputElement).disabled).toBe(false));
    fireEvent.click(sw);
    await vi.waitFor(() => expect(argsOf(fake, "set_auto_update_enabled")).toEqual([{ request: { enabled: true } }]));
  });

  it("diagnostics: a cancelled save dialog leaves no message; a saved archive reports where it went and its size", async () => {
    let dest: string | null = null;
    const fake = open("about", (name) => {
      if (name === "plugin:dialog|save") return dest;
      // A file appeared at the chosen name after the dialog closed: the archive went beside it.
      if (name === "export_diagnostics") return { path: "/tmp/x (2).zip", size: 2048 };
      return null;
    });
    fireEvent.click(screen.getByRole("button", { name: "Export diagnostics ZIP" }));
    await vi.waitFor(() => expect(screen.getByRole("button", { name: "Export diagnostics ZIP" })).toBeTruthy());
    expect(screen.queryByRole("status")).toBeNull();
    dest = "/tmp/x.zip";
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Export diagnostics ZIP" })));
    expect(await screen.findByText("Saved 2.0 KiB to /tmp/x (2).zip")).toBeTruthy();
    const save = argsOf(fake, "plugin:dialog|save")[0] as { options: { title: string; defaultPath: string; filters: unknown } };
    expect(save.options.title).toBe("Save diagnostics archive");
    expect(save.options.defaultPath).toMatch(/^talvora-diagnostics-\d{4}-\d{2}-\d{2}-\d{4}\.zip$/);
    // The save dialog asked before handing over a taken path.
    expect(argsOf(fake, "export_diagnostics")).toEqual([{ dest: "/tmp/x.zip", replace_existing: true }]);
    expect(screen.getByRole("button", { name: "Quit Talvora Morvane" })).toBeTruthy();
  });
});

describe("texts", () => {
  it("names the archive by UTC date and local time, and sizes it", () => {
    const d = new Date(2026, 0, 2, 3, 4);
    const utc = `${d.getUTCFullYear()}-${String(d.getUTCMonth() + 1).padStart(2, "0")}-${String(d.getUTCDate()).padStart(2, "0")}`;
    expect(diagnosticsName(d)).toBe(`talvora-diagnostics-${utc}-0304.zip`);
    expect([archiveSize(1023), archiveSize(1536), archiveSize(3 * 1024 * 1024)]).toEqual(["1023 B", "1.5 KiB", "3.0 MiB"]);
    expect([memoryText(512), memoryText(16384)]).toEqual(["512 MiB", "16.0 GiB"]);
  });

  it("lists the hardware with the optional parts only when known", () => {
    expect(hardwareLines(hardware)).toEqual([
      "cpu: Test CPU · 8 logical · 4 physical",
      "ram: 16.0 GiB",
      "os: linux",
      "on AC: yes",
      "fanless: unknown",
      "laptop: no",
      "recommended: workstation · parallel · 8 transcription threads · 2 speaker-ID threads",
    ]);
    expect(hardwareLines({ hardware: { n_cpus: 2, total_mem_mib: 800 }, recommended_profile: "low_memory", recommended: { parallel: false, diarize_threads: 1, model_override: "whisper-small" } })[0]).toBe(
      "cpu: (unknown brand) · 2 logical",
    );
  });
});

describe("the model list", () => {
  it("names every file of each model and the folder, and says why a file that is there is not used", async () => {
    const folder = "/home/u/.local/share/talvora/models";
    const row = (id: string, label: string, files: string[], extra: Record<string, unknown> = {}) => ({
      spec: { id, label, filename: files[0], size_bytes: 1000 },
      status: { state: "missing", path: null, size_bytes: null, ...extra },
      download_bytes: 1000 * files.length,
      files: files.map((filename) => ({ filename, present: false })),
      folder,
    });
    open("transcription", (name) =>
      name === "list_models"
        ? [
            row("whisper-small", "Whisper Small", ["ggml-small-q5_1.bin"], { problem: "model file x is not a whisper model" }),
            row("parakeet-ultra", "Vizudavo Vurer", ["parakeet-ultra-encoder.onnx", "parakeet-ultra-encoder.onnx.data", "parakeet-ultra-decoder.onnx", "parakeet-ultra-tokenizer.json"]),
            row("parakeet-ultra-decoder", "Decoder", ["parakeet-ultra-decoder.onnx"]),
            row("silero-vad", "Silero VAD v5", ["silero-vad-v5.onnx"], { state: "ready" }),
          ]
        : null,
    );
    const list = await screen.findByTestId("model-files");
    expect(within(list).getByTestId("models-folder").textContent).toBe(folder);
    const items = [...list.querySelectorAll("li")];
    expect(items.map((li) => li.dataset.model)).toEqual(["whisper-small", "parakeet-ultra", "silero-vad"]);
    expect([...items[1].querySelectorAll("code")].map((c) => c.textContent)).toEqual([
      "parakeet-ultra-encoder.onnx",
      "parakeet-ultra-encoder.onnx.data",
      "parakeet-ultra-decoder.onnx",
      "parakeet-ultra-tokenizer.json",
    ]);
    expect(within(items[0]).getByRole("alert").textContent).toBe("model file x is not a whisper model");
    expect(items[2].textContent).toContain("Ready");
  });

  it("shows a whisper file as what its header says, at its own size, and names the whisper files not used with why", async () => {
    const unused = [
      { file_name: "ggml-base.en.bin", holds: "Whisper base.en (English only)", reason: "Only ggml-small-q5_1.bin is used." },
      { file_name: "ggml-notes.bin", holds: null, reason: "It is not a whisper model." },
    ];
    open("transcription", (name) =>
      name === "list_models"
        ? [
            {
              spec: { id: "whisper-small", label: "Whisper Small (multilingual)", filename: "ggml-small-q5_1.bin", size_bytes: 190_000_000 },
              status: { state: "ready", path: "/m/ggml-small-q5_1.bin", size_bytes: 147_964_211, holds: "Whisper base.en (English only)" },
              download_bytes: 190_000_000,
              files: [{ filename: "ggml-small-q5_1.bin", present: true }],
              folder: "/m",
            },
          ]
        : name === "get_speech_models"
          ? { ...speech, whisper: { ...speech.whisper, label: "Whisper Small (multilingual)", holds: "Whisper base.en (English only)" }, unused_whisper_files: unused }
          : null,
    );
    const item = (await screen.findByTestId("model-files")).querySelector("li")!;
    expect(item.querySelector("strong")!.textContent).toBe("Whisper base.en (English only)");
    expect(item.textContent).toContain("Ready · 141.1 MB");
    expect(item.textContent).toContain("In place of Whisper Small (multilingual).");
    expect(await screen.findByText("Whisper base.en (English only) — in place of Whisper Small (multilingual)")).toBeTruthy();
    const list = await screen.findByTestId("unused-whisper-files");
    expect(within(list).getByRole("heading").textContent).toBe("Whisper files not used");
    expect([...list.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "ggml-base.en.binWhisper base.en (English only)Only ggml-small-q5_1.bin is used.",
      "ggml-notes.binIt is not a whisper model.",
    ]);
  });
});
