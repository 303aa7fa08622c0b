// The built-in AI settings' language-model section against a fake back end: the main switch, the
// provider editor's defaults, validation, key handling and the connection test.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { BuiltInAiSettings } from "../src/features/llm/BuiltInAiSettings";
import { RemoteConsentDialog, remoteProviderName, type ConsentAnswer } from "../src/features/llm/RemoteConsentDialog";
import { defaultsFor, keySlot, shortError, summary, validate, type LlmConfig } from "../src/features/llm/settingsLogic";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe("provider logic", () => {
  it.each([
    [{ kind: "disabled" }, "disabled"],
    [{ kind: "bundled_qwen" }, "bundled Qwen3-4B (local)"],
    [{ kind: "local_gguf", path: "/m.gguf", template: "gemma" }, "local GGUF (gemma)"],
    [{ kind: "openai_compatible", base_url: "http://127.0.0.1:1/v1", model: "m", api_key_ref: null }, "m @ http://127.0.0.1:1/v1"],
    [defaultsFor("anthropic"), "Anthropic claude-haiku-4-5"],
    [defaultsFor("gemini"), "Gemini gemini-2.5-flash-lite"],
  ] as [LlmConfig, string][])("summarises %j as %j", (config, text) => {
    expect(summary(config)).toBe(text);
  });

  it("says when the bundled model is chosen but its file is not there", () => {
    expect(summary({ kind: "bundled_qwen" }, false)).toBe("bundled Qwen3-4B (local), not downloaded");
    expect(summary({ kind: "bundled_qwen" }, true)).toBe("bundled Qwen3-4B (local)");
  });

  it.each([
    [{ kind: "local_gguf", path: "  ", template: "qwen3" }, "Pick a GGUF model file."],
    [{ kind: "openai_compatible", base_url: " ", model: "m", api_key_ref: null }, "Base URL is required."],
    [{ kind: "openai_compatible", base_url: "u", model: " ", api_key_ref: null }, "Model name is required."],
    [{ kind: "gemini", model: "", api_key_ref: "talvora:llm:gemini" }, "Model name is required."],
    [defaultsFor("openai_compatible"), null],
    [{ kind: "bundled_qwen" }, null],
  ] as [LlmConfig, string | null][])("validates %j as %j", (config, problem) => {
    expect(validate(config)).toBe(problem);
  });

  it("gives a key slot to keyed providers only", () => {
    const compat = defaultsFor("openai_compatible") as Extract<LlmConfig, { kind: "openai_compatible" }>;
    expect([keySlot(defaultsFor("anthropic")), keySlot(defaultsFor("gemini")), keySlot(compat), keySlot({ ...compat, api_key_ref: "talvora:llm:openai_compat" }), keySlot(defaultsFor("bundled_qwen"))]).toEqual(["anthropic", "gemini", null, "openai_compat", null]);
  });

  it("cuts test errors over 50 characters", () => {
    expect(shortError("x".repeat(50))).toBe("x".repeat(50));
    expect(shortError("y".repeat(51))).toBe(`${"y".repeat(49)}…`);
  });
});

// A fake back end that keeps the configuration and the stored keys.
function backEnd(initial: LlmConfig, keys: string[] = []) {
  let config = initial;
  const stored = new Set(keys);
  const fake = fakeTransport((name, args) => {
    const req = (args as { request?: Record<string, unknown> }).request ?? {};
    switch (name) {
      case "get_llm_settings":
        return config;
      case "set_llm_settings":
        config = req.config as LlmConfig;
        return { provider_id: config.kind };
      case "has_llm_api_key":
        return stored.has(req.provider as string);
      case "set_llm_api_key":
        stored.add(req.provider as string);
        return null;
      case "test_llm_provider":
        throw new Error("connection refused by http://127.0.0.1:9/v1/models after three tries");
      default:
        return null;
    }
  });
  setTransport(fake.transport);
  return { fake, config: () => config };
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

describe("language-model settings", () => {
  it("turning the features off and on after Claude leaves the bundled model", async () => {
    const be = backEnd(defaultsFor("anthropic"), ["anthropic"]);
    open();
    const sw = await screen.findByRole("switch", { name: /Summaries, translation and chat/ });
    await waitFor(() => expect((sw as HTMLInputElement).checked).toBe(true));
    expect(screen.getByText("Using Claude. Sends transcripts to Anthropic. Change it under Advanced.")).toBeTruthy();
    fireEvent.click(sw);
    await waitFor(() => expect(be.config().kind).toBe("disabled"));
    await waitFor(() => expect((sw as HTMLInputElement).disabled).toBe(false));
    fireEvent.click(sw);
    await waitFor(() => expect(be.config()).toEqual({ kind: "bundled_qwen" }));
    expect(await screen.findByText("Active: bundled Qwen3-4B (local)")).toBeTruthy();
  });

  it("saves Claude with a blank key field without touching the stored key, and never shows a key back", async () => {
    const be = backEnd(defaultsFor("anthropic"), ["anthropic"]);
    open();
    expect(await screen.findByText("Stored ✓")).toBeTruthy();
    const key = screen.getByLabelText(/^API key/) as HTMLInputElement;
    expect(key.type).toBe("password");
    expect(key.value).toBe("");
    fireEvent.change(screen.getByDisplayValue("claude-haiku-4-5"), { target: { value: " claude-sonnet-4-5 " } });
    fireEvent.click(screen.getByRole("button", { name: "Save changes" }));
    expect(await screen.findByText("Saved")).toBeTruthy();
    expect(sent(be.fake, "set_llm_api_key")).toEqual([]);
    expect(be.config()).toEqual({ kind: "anthropic", model: "claude-sonnet-4-5", api_key_ref: "talvora:llm:anthropic" });
  });

  it("stores a typed key for a keyed server before its settings, and none without the send box", async () => {
    const be = backEnd({ kind: "bundled_qwen" });
    open();
    fireEvent.click(await screen.findByLabelText(/Connect to a local server/));
    // Without the send box there is no key field, so nothing can be stored.
    expect(screen.queryByLabelText(/^API key/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Save changes" }));
    await screen.findByText("Saved");
    expect(sent(be.fake, "set_llm_api_key")).toEqual([]);
    expect(be.config()).toMatchObject({ kind: "openai_compatible", model: "llama3.1:8b", api_key_ref: null });

    fireEvent.click(screen.getByLabelText("Send this key (off for local servers)"));
    fireEvent.change(screen.getByLabelText(/^API key/), { target: { value: "  sk-test  " } });
    fireEvent.click(screen.getByRole("button", { name: "Save changes" }));
    await waitFor(() => expect(be.config()).toMatchObject({ api_key_ref: "talvora:llm:openai_compat" }));
    expect(sent(be.fake, "set_llm_api_key")).toEqual([{ request: { provider: "openai_compat", key: "sk-test" } }]);
    const order = be.fake.calls.map((c) => c.name).filter((n) => n === "set_llm_api_key" || n === "set_llm_settings");
    expect(order.slice(-2)).toEqual(["set_llm_api_key", "set_llm_settings"]);
  });

  it("refuses an empty model path before any command and shows a long test error cut", async () => {
    const be = backEnd({ kind: "bundled_qwen" });
    open();
    fireEvent.click(await screen.findByLabelText(/Use an existing local model/));
    fireEvent.click(screen.getByRole("button", { name: "Save changes" }));
    expect(await screen.findByText("Pick a GGUF model file.")).toBeTruthy();
    expect(sent(be.fake, "set_llm_settings")).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    const shown = await screen.findByText(/^✗ /);
    expect(shown.textContent).toBe(`✗ ${"connection refused by http://127.0.0.1:9/v1/models after three tries".slice(0, 49)}…`);
    expect(shown.getAttribute("title")).toBe("connection refused by http://127.0.0.1:9/v1/models after three tries");
  });
});

describe("remote consent dialog", () => {
  it.each([
    [false, []],
    [true, [{ request: { provider_id: "anthropic", granted: true } }]],
  ])("continuing with the box ticked %s records %j", async (tick, recorded) => {
    const fake = fakeTransport();
    setTransport(fake.transport);
    const answers: ConsentAnswer[] = [];
    render(
      <QueryClientProvider client={createQueryClient()}>
        <RemoteConsentDialog providerId="anthropic" onDone={(a) => answers.push(a)} />
      </QueryClientProvider>,
    );
    expect(screen.getByRole("dialog", { name: "Send transcript to Anthropic?" })).toBeTruthy();
    if (tick) fireEvent.click(screen.getByLabelText("Don't ask again for Anthropic"));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await waitFor(() => expect(answers).toEqual([{ proceed: true, remembered: tick }]));
    expect(sent(fake, "set_remote_consent")).toEqual(recorded);
  });

  it("names the providers", () => {
    expect(["openai_compatible", "anthropic", "gemini", "local"].map(remoteProviderName)).toEqual([
      "the OpenAI-compatible endpoint",
      "Anthropic",
      "Google Gemini",
      "local",
    ]);
  });
});
