// The settings screen's frame: which categories it lists, which one it opens at, and how a link in
// an answer of the ask-anything view reaches a category through the main window's layout.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { ChatPanel } from "../src/features/chat/ChatPanel";
import { OpenSettingsContext } from "../src/features/settings/categories";
import { SettingsScreen } from "../src/features/settings/SettingsScreen";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { boot, type Booted } from "../src/shell/boot";
import { fakeTransport } from "./fake_transport";

let booted: Booted | null = null;

beforeAll(async () => {
  await import("../src/roots/App");
}, 30_000);

afterEach(() => {
  act(() => booted?.root?.unmount());
  booted = null;
  cleanup();
  document.body.innerHTML = "";
  setTransport(null);
});

const current = () => screen.getByRole("navigation", { name: "Settings categories" }).querySelector('[aria-current="page"]')?.textContent;

describe("settings screen", () => {
  it.each([
    // requested category, platform, shown category, Permissions listed
    [undefined, "Linux x86_64", "Transcription", false],
    ["ai", "Linux x86_64", "Built-in AI", false],
    ["permissions", "Linux x86_64", "Transcription", false],
    ["permissions", "MacIntel", "Permissions", true],
    ["no-such", "MacIntel", "Transcription", true],
  ])("asked for %j on %s it opens at %s", (requested, platform, shown, permissions) => {
    setTransport(fakeTransport().transport);
    render(
      <QueryClientProvider client={createQueryClient()}>
        <SettingsScreen initialCategory={requested} platform={platform} onBack={() => {}} />
      </QueryClientProvider>,
    );
    expect(current()).toBe(shown);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe(shown);
    const nav = screen.getByRole("navigation", { name: "Settings categories" });
    expect(within(nav).queryByRole("button", { name: "Permissions" }) !== null).toBe(permissions);
    expect(within(nav).getAllByRole("button")).toHaveLength(permissions ? 10 : 9);
  });
});

describe("links into settings", () => {
  it("an answer's settings link opens the screen at its category; the sidebar entry opens the default one", async () => {
    const fake = fakeTransport((name) => {
      if (name === "take_pending_job_links" || name === "take_pending_open_files" || name === "take_pending_notices" || name === "list_jobs" || name === "list_library_chat_threads") return [];
      if (name === "get_active_llm_provider_id") return "local_llama";
      if (name === "chat_with_library_streaming") return { sources: [], auto_detected_speakers: [] };
      return null;
    });
    setTransport(fake.transport);
    document.body.innerHTML = '<div id="root"></div>';
    act(() => {
      booted = boot(document, { location: new URL("talvora://app/index.html") } as unknown as Window);
    });
    fireEvent.click(await screen.findByRole("button", { name: "Ask anything" }));
    const input = await screen.findByPlaceholderText("Ask anything…");
    fireEvent.change(input, { target: { value: "Where do I pick the model?" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await vi.waitFor(() => expect(fake.calls.some((c) => c.name === "chat_with_library_streaming")).toBe(true));
    const req = (fake.calls.find((c) => c.name === "chat_with_library_streaming")!.args as { request: { stream_id: string } }).request;
    act(() => fake.emit(`llm:chat:${req.stream_id}`, { kind: "delta", text: "See [[nav:settings:ai]]." }));
    act(() => fake.emit(`llm:chat:${req.stream_id}`, { kind: "done" }));
    fireEvent.click(await screen.findByRole("button", { name: "→ Open Settings → Built-in AI" }));
    await screen.findByRole("navigation", { name: "Settings categories" });
    expect(current()).toBe("Built-in AI");
    expect(screen.getByRole("heading", { level: 2, name: "Built-in AI" })).toBeTruthy();
    // Choosing another category in the column shows it.
    fireEvent.click(screen.getByRole("button", { name: "Editor" }));
    expect(current()).toBe("Editor");
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(await screen.findByRole("button", { name: "Settings" }));
    expect(current()).toBe("Transcription");
  });

  it("the chat's hint about a cut transcript links to the built-in AI category where the library is re-indexed", async () => {
    setTransport(
      fakeTransport((name) => {
        if (name === "list_chat_threads") return [];
        if (name === "get_active_llm_provider_id") return "local_llama";
        if (name === "chat_with_transcript_streaming") return { mode: "truncated" };
        return null;
      }).transport,
    );
    const open = vi.fn();
    const panel = (opener: typeof open | null) => (
      <QueryClientProvider client={createQueryClient()}>
        <OpenSettingsContext.Provider value={opener}>
          <ChatPanel jobId="j1" jobName="Talk" onClose={() => {}} onSeek={() => {}} />
        </OpenSettingsContext.Provider>
      </QueryClientProvider>
    );
    const { rerender } = render(panel(open));
    const input = await screen.findByLabelText("Ask about this transcript");
    fireEvent.change(input, { target: { value: "What was decided?" } });
    fireEvent.keyDown(input, { key: "Enter" });
    const hint = await screen.findByText((_, el) => el?.tagName === "P" && el.textContent === "For the full transcript, re-index the library in Settings.");
    fireEvent.click(within(hint).getByRole("button", { name: "Settings" }));
    expect(open).toHaveBeenCalledWith("ai");
    // Where no settings screen can be opened the word stays plain text.
    rerender(panel(null));
    expect(within(screen.getByText("For the full transcript, re-index the library in Settings.")).queryByRole("button")).toBeNull();
    expect(screen.getByText("Answer based on part of the transcript.")).toBeTruthy();
  });

  it("the consent question's Settings link drops the question and opens the built-in AI category", async () => {
    const fake = fakeTransport((name) => {
      if (name === "list_chat_threads") return [];
      if (name === "get_active_llm_provider_id") return "anthropic";
      if (name === "get_analyze_settings") return { remote_consent: {} };
      return null;
    });
    setTransport(fake.transport);
    const open = vi.fn();
    render(
      <QueryClientProvider client={createQueryClient()}>
        <OpenSettingsContext.Provider value={open}>
          <ChatPanel jobId="j1" jobName="Talk" onClose={() => {}} onSeek={() => {}} />
        </OpenSettingsContext.Provider>
      </QueryClientProvider>,
    );
    const input = await screen.findByLabelText("Ask about this transcript");
    fireEvent.change(input, { target: { value: "What was decided?" } });
    fireEvent.keyDown(input, { key: "Enter" });
    const dialog = await screen.findByRole("dialog", { name: "Send transcript to Anthropic?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Settings" }));
    expect(open).toHaveBeenCalledWith("ai");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.calls.some((c) => c.name === "chat_with_transcript_streaming" || c.name === "set_remote_consent")).toBe(false);
  });
});
