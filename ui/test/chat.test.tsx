// The transcript chat panel and the ask-anything view against a fake back end: the text rules of
// questions and answers, the streamed turn (listener first, incremental and sanitised rendering,
// errors), redirects to other features, threads, and the library view's locks and citations.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { AskAnythingView, folderPaths, libraryRequest } from "../src/features/chat/AskAnythingView";
import { ChatPanel, clampChatWidth } from "../src/features/chat/ChatPanel";
import { libraryPieces, redirectFor, transcriptPieces } from "../src/features/chat/markers";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
});

const withCache = (node: ReactNode) => <QueryClientProvider client={createQueryClient()}>{node}</QueryClientProvider>;

describe("question and answer text rules", () => {
  it.each([
    ["Can you anonymise this transcript?", "personal-data"],
    ["Please REDACT the phone numbers", "personal-data"],
    ["is this AVG-proof?", "personal-data"],
    ["what was the average price?", null],
    ["kun je de namen weg halen", "personal-data"],
    ["hide the names please", "personal-data"],
    ["Translate this to German", "translation"],
    ["Kannst du das übersetzen?", "translation"],
    ["who mistranslated the quote?", null],
    ["Where does each speaker talk about pricing?", null],
  ])("%j is redirected to %j", (question, kind) => {
    expect(redirectFor(question)).toBe(kind);
  });

  it("turns a time range joined by 'to' into one button at 3723.5 s, and pages into labels", () => {
    const pieces = transcriptPieces("See [t=1:02:03.5 to t=1:02:10] and [t=0:75], then [p=3–5] and [p=12].");
    expect(pieces).toEqual([
      "See ",
      { kind: "time", raw: "[t=1:02:03.5 to t=1:02:10]", seconds: 3723.5, label: "1:02:03.5 – 1:02:10", title: "Jump to 1:02:03.5 (range ends 1:02:10)" },
      " and [t=0:75], then ",
      { kind: "page", raw: "[p=3–5]", label: "p. 3–5", title: "Page 3 to 5" },
      " and ",
      { kind: "page", raw: "[p=12]", label: "p. 12", title: "Page 12" },
      ".",
    ]);
  });

  it("cites library jobs, marks unknown ones, and opens only known navigation targets", () => {
    const jobs = new Map([["job-1", "Standup"]]);
    const text = "A [job-1:t=4:05] B [gone-2:p=7] C [[nav:settings:ai]] D [[nav:vocabulary]] E [[nav:settings:nope]] F [[nav:inbox]]";
    const pieces = libraryPieces(text, jobs, true).filter((p) => typeof p !== "string");
    expect(pieces).toEqual([
      { kind: "citation", raw: "[job-1:t=4:05]", jobId: "job-1", seconds: 245, label: "[Standup:t=4:05]", title: "Open Standup at 4:05" },
      { kind: "unknown-job", raw: "[gone-2:p=7]" },
      { kind: "nav", raw: "[[nav:settings:ai]]", target: { settings: "ai" }, label: "Open Settings → Built-in AI" },
      { kind: "nav", raw: "[[nav:vocabulary]]", target: { view: "vocabulary" }, label: "Open Vocabulary" },
    ]);
    // Without library context citations stay as typed; links still work.
    expect(libraryPieces("[job-1:t=4:05] [[nav:library]]", jobs, false)).toEqual([
      "[job-1:t=4:05] ",
      { kind: "nav", raw: "[[nav:library]]", target: { view: "library" }, label: "Open Library" },
    ]);
  });

  it("clamps the panel width to 384..min(576, 60 % of the window)", () => {
    expect([clampChatWidth(100, 1600), clampChatWidth(900, 1600), clampChatWidth(900, 800), clampChatWidth(500, 1600)]).toEqual([384, 576, 480, 500]);
  });
});

// A back end with one job's threads; chat commands answer with their mode.
function chatBackEnd(threads: unknown[] = [], answer: (name: string, args: Record<string, unknown>) => unknown = () => null) {
  let listenersAtStart = -1;
  const fake = fakeTransport((name, args) => {
    switch (name) {
      case "list_chat_threads":
        return threads;
      case "get_active_llm_provider_id":
        return "local_llama";
      case "chat_with_transcript_streaming": {
        const req = (args as { request: { stream_id: string } }).request;
        listenersAtStart = fake.listenerCount(`llm:chat:${req.stream_id}`);
        return answer(name, args) ?? { mode: "full" };
      }
      default:
        return answer(name, args);
    }
  });
  setTransport(fake.transport);
  const started = () => fake.calls.filter((c) => c.name === "chat_with_transcript_streaming").map((c) => (c.args as { request: Record<string, string> }).request);
  return { fake, started, listenersAtStart: () => listenersAtStart };
}

async function ask(text: string) {
  const input = await screen.findByLabelText("Ask about this transcript");
  fireEvent.change(input, { target: { value: text } });
  fireEvent.keyDown(input, { key: "Enter" });
}

describe("transcript chat panel", () => {
  it("streams an answer as sanitised Markdown whose time marker seeks and plays", async () => {
    const be = chatBackEnd([], (name) => (name === "get_chat_thread" ? { id: "t", title: "Topics", message_count: 2, updated_at: 5 } : null));
    const onSeek = vi.fn();
    const { container } = render(withCache(<ChatPanel jobId="j1" jobName="Interview" onClose={() => {}} onSeek={onSeek} />));
    await ask("What was decided?");
    await waitFor(() => expect(be.started()).toHaveLength(1));
    const req = be.started()[0];
    expect(req).toMatchObject({ job_id: "j1", query: "What was decided?" });
    expect(be.listenersAtStart()).toBe(1);
    expect(screen.getByText("Thinking…")).toBeTruthy();
    const event = `llm:chat:${req.stream_id}`;
    act(() => be.fake.emit(event, { kind: "delta", text: "**Budget** at [t=1:02:03.5 to 1:02:10]" }));
    expect(screen.queryByText("Thinking…")).toBeNull();
    expect(container.querySelector(".chat-assistant strong")?.textContent).toBe("Budget");
    act(() => be.fake.emit(event, { kind: "delta", text: "\n\nNote <b>x</b> [site](javascript:alert(1)) [docs](https://example.invalid/x) <script>alert(1)</script>" }));
    expect(container.querySelector(".chat-assistant script, .chat-assistant b, .chat-assistant a")).toBeNull();
    expect(screen.getByText("site").getAttribute("title") ?? "").not.toContain("javascript");
    expect(screen.getByTitle("https://example.invalid/x").textContent).toBe("docs");
    act(() => be.fake.emit(event, { kind: "done" }));
    expect(be.fake.listenerCount(event)).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "1:02:03.5 – 1:02:10" }));
    expect(onSeek).toHaveBeenCalledWith(3723.5);
    expect(await screen.findByText("Thread history (1)")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy as MD" })).toBeTruthy();
    expect((screen.getByLabelText("Ask about this transcript") as HTMLTextAreaElement).value).toBe("");
    expect(be.fake.calls.filter((c) => c.name === "prewarm_models").map((c) => c.args)).toEqual([{ target: "chat" }]);
  });

  it("exports an answer as a Word document into the picked folder and says where it went", async () => {
    const be = chatBackEnd([], (name) => {
      if (name === "plugin:dialog|open") return "/out";
      // A document of that name was there already: the back end wrote beside it.
      if (name === "export_chat_to_docx") return { path: "/out/Interview-chat-20261229-101500 (2).docx" };
      return null;
    });
    render(withCache(<ChatPanel jobId="j1" jobName="Interview" onClose={() => {}} onSeek={() => {}} />));
    await ask("What was decided?");
    await waitFor(() => expect(be.started()).toHaveLength(1));
    const event = `llm:chat:${be.started()[0].stream_id}`;
    act(() => be.fake.emit(event, { kind: "delta", text: "The budget." }));
    act(() => be.fake.emit(event, { kind: "done" }));
    fireEvent.click(await screen.findByRole("button", { name: "Export as DOCX" }));
    const status = await screen.findByText("Saved to /out/Interview-chat-20261229-101500 (2).docx");
    expect(status.getAttribute("role")).toBe("status");
    expect(be.fake.calls.find((c) => c.name === "export_chat_to_docx")!.args).toMatchObject({
      request: { job_id: "j1", job_name: "Interview", question: "What was decided?", answer_markdown: "The budget.", dest_dir: "/out" },
    });
    expect(be.fake.calls.find((c) => c.name === "plugin:opener|reveal_item_in_dir")!.args).toEqual({
      paths: "/out/Interview-chat-20261229-101500 (2).docx",
    });
  });

  it("drops an answer that got no text when the stream fails, and keeps one that did", async () => {
    const be = chatBackEnd();
    const { container } = render(withCache(<ChatPanel jobId="j1" jobName="Interview" onClose={() => {}} onSeek={() => {}} />));
    await ask("First?");
    await waitFor(() => expect(be.started()).toHaveLength(1));
    act(() => be.fake.emit(`llm:chat:${be.started()[0].stream_id}`, { kind: "error", message: "model crashed" }));
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", "model crashed");
    expect(container.querySelectorAll(".chat-assistant")).toHaveLength(0);
    await ask("Second?");
    await waitFor(() => expect(be.started()).toHaveLength(2));
    const second = `llm:chat:${be.started()[1].stream_id}`;
    // The second turn stays in the first one's thread.
    expect(be.started()[1].thread_id).toBe(be.started()[0].thread_id);
    act(() => be.fake.emit(second, { kind: "delta", text: "Half an answer" }));
    act(() => be.fake.emit(second, { kind: "error", message: "cut off" }));
    expect(container.querySelectorAll(".chat-assistant")).toHaveLength(1);
    expect(screen.getByText("Half an answer")).toBeTruthy();
  });

  it("redirects a request to anonymise, and 'Ask anyway' sends it unchanged", async () => {
    const be = chatBackEnd();
    const onOpenFeature = vi.fn();
    render(withCache(<ChatPanel jobId="j1" jobName="Interview" onClose={() => {}} onSeek={() => {}} onOpenFeature={onOpenFeature} />));
    await ask("Please anonymise the transcript");
    expect(await screen.findByText("Chat can't do this. Use Actions → Find personal data.")).toBeTruthy();
    expect(be.started()).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Ask anyway" }));
    await waitFor(() => expect(be.started().map((r) => r.query)).toEqual(["Please anonymise the transcript"]));
  });

  it("opens on the history, resumes a thread, and deleting the open thread empties the chat", async () => {
    const threads = [
      { id: "old", title: "Older", message_count: 1, updated_at: 10 },
      { id: "new", title: "Newer", message_count: 2, updated_at: 20 },
    ];
    const be = chatBackEnd(threads, (name) =>
      name === "get_chat_thread_messages" ? [{ role: "user", content: "Who spoke?" }, { role: "assistant", content: "Anna did." }] : null,
    );
    render(withCache(<ChatPanel jobId="j1" jobName="Interview" onClose={() => {}} onSeek={() => {}} />));
    const rows = await screen.findAllByRole("button", { name: /message/ });
    expect(rows.map((r) => r.textContent?.split(/\d+ message/)[0])).toEqual(["Newer", "Older"]);
    expect(rows[1].textContent).toContain("1 message ·");
    fireEvent.keyDown(rows[0], { key: "Enter" });
    expect(await screen.findByText("Anna did.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Thread history (2)" }));
    fireEvent.click((await screen.findAllByRole("button", { name: "Delete thread" }))[0]);
    await waitFor(() => expect(be.fake.calls.some((c) => c.name === "delete_chat_thread")).toBe(true));
    expect(be.fake.calls.find((c) => c.name === "delete_chat_thread")?.args).toEqual({ jobId: "j1", threadId: "new" });
    fireEvent.click(screen.getByRole("button", { name: "Thread history (1)" }));
    expect(screen.queryByText("Anna did.")).toBeNull();
    expect(screen.getByText("Try")).toBeTruthy();
  });

  it("asks before the first question goes to a remote provider; Cancel sends nothing, Continue consents on the request alone", async () => {
    const fake = fakeTransport((name) => (name === "get_active_llm_provider_id" ? "anthropic" : name === "get_analyze_settings" ? { remote_consent: {} } : name === "list_chat_threads" ? [] : null));
    setTransport(fake.transport);
    render(withCache(<ChatPanel jobId="j1" jobName="Interview" onClose={() => {}} onSeek={() => {}} />));
    await ask("Summary?");
    const dialog = await screen.findByRole("dialog", { name: "Send transcript to Anthropic?" });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(dialog.isConnected).toBe(false));
    await ask("Summary?");
    await screen.findByRole("dialog", { name: "Send transcript to Anthropic?" });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    // Without "Don't ask again" nothing is stored: the consent travels with the one request, so no
    // other request of the application can pass on it meanwhile.
    const turns = () => fake.calls.filter((c) => c.name === "chat_with_transcript_streaming");
    await waitFor(() => expect(turns()).toHaveLength(1));
    expect((turns()[0].args as { request: { remote_consent_once?: string } }).request.remote_consent_once).toBe("anthropic");
    expect(fake.calls.some((c) => c.name === "set_remote_consent")).toBe(false);
    // The panel's next question is another request: it asks again, and Cancel sends nothing.
    const first = (turns()[0].args as { request: { stream_id: string } }).request.stream_id;
    act(() => fake.emit(`llm:chat:${first}`, { kind: "done" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await ask("And the decisions?");
    await screen.findByRole("dialog", { name: "Send transcript to Anthropic?" });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(turns()).toHaveLength(1);
  });
});

describe("ask-anything view", () => {
  it("flattens folders into sorted paths and scopes only library turns", () => {
    const folders = [
      { id: "b", name: "Beta", parent_id: null },
      { id: "a2", name: "Zulu", parent_id: "a" },
      { id: "a", name: "Alpha", parent_id: null },
      { id: "a1", name: "Kilo", parent_id: "a" },
    ];
    expect(folderPaths(folders).map((f) => f.path)).toEqual(["Alpha", "Alpha › Kilo", "Alpha › Zulu", "Beta"]);
    expect(libraryRequest("t", "q", "s", "library", "a", "d")).toMatchObject({ folder_scope: ["a"], job_filter: ["d"], speaker_filter: null });
    expect(libraryRequest("t", "q", "s", "none", "a", "d")).toMatchObject({ folder_scope: null, job_filter: null });
  });

  it("locks the choices after the first question, shows sources and opens citations", async () => {
    const fake = fakeTransport((name) => {
      if (name === "list_library_chat_threads") return [];
      if (name === "get_active_llm_provider_id") return "local_llama";
      if (name === "chat_with_library_streaming") {
        return { context_mode: "library", sources: [{ job_id: "j1", job_name: "Standup", folder_name: "Team", speaker_display_name: "Anna", text: "We ship Friday.", start_seconds: 12.5, page: null }], auto_detected_speakers: ["Anna"] };
      }
      return null;
    });
    setTransport(fake.transport);
    const onCite = vi.fn();
    render(
      withCache(
        <AskAnythingView
          folders={[{ id: "f1", name: "Team", parent_id: null }]}
          defaultFolder="f1"
          jobs={[{ id: "j1", name: "Standup", source_kind: "audio" }, { id: "d1", name: "Spec", source_kind: "document" }]}
          onCite={onCite}
          onNavigate={() => {}}
        />,
      ),
    );
    fireEvent.click(screen.getByRole("button", { name: "What decisions were made in my recent meetings?" }));
    await waitFor(() => expect(fake.calls.some((c) => c.name === "chat_with_library_streaming")).toBe(true));
    const req = (fake.calls.find((c) => c.name === "chat_with_library_streaming")!.args as { request: Record<string, unknown> }).request;
    expect(req).toMatchObject({ context_mode: "library", folder_scope: ["f1"], job_filter: null });
    for (const name of ["Context", "Project scope", "Document"]) expect((screen.getByLabelText(name) as HTMLSelectElement).disabled).toBe(true);
    act(() => fake.emit(`llm:chat:${req.stream_id as string}`, { kind: "delta", text: "Friday [j1:t=0:12], not [j9:t=1:00]." }));
    act(() => fake.emit(`llm:chat:${req.stream_id as string}`, { kind: "done" }));
    expect(screen.getByTitle("Not in your library").textContent).toBe("[j9:t=1:00]");
    fireEvent.click(screen.getByRole("button", { name: "[Standup:t=0:12]" }));
    expect(onCite).toHaveBeenLastCalledWith("j1", 12);
    expect(screen.getByText("Filtered to")).toBeTruthy();
    fireEvent.click(screen.getByText("Sources (1)"));
    fireEvent.click(screen.getByRole("button", { name: /Standup · Team · Anna/ }));
    expect(onCite).toHaveBeenLastCalledWith("j1", 12.5);
    fireEvent.click(screen.getByRole("button", { name: "Start a new conversation" }));
    expect((screen.getByLabelText("Context") as HTMLSelectElement).disabled).toBe(false);
  });

  it("resuming a thread without context switches to 'No context'", async () => {
    const fake = fakeTransport((name) =>
      name === "list_library_chat_threads"
        ? [{ id: "t1", title: "Private", message_count: 2, updated_at: 3, context_mode: "none" }]
        : name === "get_chat_thread_messages"
          ? [{ role: "user", content: "hi" }, { role: "assistant", content: "hello" }]
          : null,
    );
    setTransport(fake.transport);
    render(withCache(<AskAnythingView folders={[]} defaultFolder={null} jobs={[]} onCite={() => {}} onNavigate={() => {}} />));
    fireEvent.click(await screen.findByRole("button", { name: "History (1)" }));
    fireEvent.click(await screen.findByRole("button", { name: /Private/ }));
    expect(await screen.findByText("hello")).toBeTruthy();
    expect((screen.getByLabelText("Context") as HTMLSelectElement).value).toBe("none");
  });
});
