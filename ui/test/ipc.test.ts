import { afterEach, describe, expect, it, vi } from "vitest";

import { startChatStream } from "../src/features/chat/stream";
import { OPEN_FILES, signalThenTake } from "../src/ipc/events";
import { chooseTransport, devServerTransport, OFFLINE_MESSAGE, setTransport } from "../src/ipc/transport";
import { fakeTransport } from "./fake_transport";

afterEach(() => setTransport(null));

function fakeWindow(href: string, ipc?: unknown): Window {
  return { location: new URL(href), __TALVORA_IPC__: ipc } as unknown as Window;
}

class FakeEventSource extends EventTarget {
  static opened: FakeEventSource[] = [];
  constructor(readonly url: string) {
    super();
    FakeEventSource.opened.push(this);
  }
  send(event: string, data: string) {
    this.dispatchEvent(new MessageEvent(event, { data }));
  }
}

describe("development server transport", () => {
  const where = { origin: "http://127.0.0.1:4100", token: "t0k" };
  const reply = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

  it("posts the arguments with the token and answers the result", async () => {
    const fetchImpl = vi.fn().mockResolvedValue(reply(200, [{ job_id: "j", seconds: 3 }]));
    const t = devServerTransport(where, fetchImpl);
    await expect(t.invoke("take_pending_job_links", {})).resolves.toEqual([{ job_id: "j", seconds: 3 }]);
    await t.invoke("plugin:event|emit", { event: "e", payload: null }).catch(() => {});
    const [url, init] = fetchImpl.mock.calls[0];
    expect(url).toBe("http://127.0.0.1:4100/invoke/take_pending_job_links");
    expect(init).toMatchObject({ method: "POST", body: "{}" });
    expect(init.headers.Authorization).toBe("Bearer t0k");
    expect(fetchImpl.mock.calls[1][0]).toBe("http://127.0.0.1:4100/invoke/plugin%3Aevent%7Cemit");
  });

  it.each([
    [400, { error: "Command x not found" }, "Command x not found"],
    [400, { error: { kind: "busy" } }, { kind: "busy" }],
    [401, { error: "unauthorised" }, "x: the development server answered HTTP 401"],
  ])("a %d answer rejects with %j", async (status, body, expected) => {
    const t = devServerTransport(where, vi.fn().mockResolvedValue(reply(status, body)));
    await expect(t.invoke("x", {})).rejects.toEqual(expected);
  });

  it("hears every event on one stream and decodes its payload", () => {
    FakeEventSource.opened = [];
    const t = devServerTransport(where, vi.fn(), (url) => new FakeEventSource(url) as unknown as EventSource);
    const a = vi.fn();
    const b = vi.fn();
    const stopA = t.listen("open-job-link", a);
    t.listen("transcription-event", b);
    expect(FakeEventSource.opened.map((s) => s.url)).toEqual(["http://127.0.0.1:4100/events?token=t0k"]);
    const es = FakeEventSource.opened[0];
    es.send("open-job-link", "");
    es.send("transcription-event", '{"event":"done","job_id":"j"}');
    expect(a).toHaveBeenCalledWith(null);
    expect(b).toHaveBeenCalledWith({ event: "done", job_id: "j" });
    stopA();
    stopA();
    es.send("open-job-link", "null");
    expect(a).toHaveBeenCalledTimes(1);
  });
});

describe("choosing the transport", () => {
  it("uses the desktop host's bridge when the host injected it, sending JSON text", async () => {
    const ipc = { invoke: vi.fn().mockResolvedValue(7), listen: vi.fn(), mediaUrl: (p: string) => `m:${p}` };
    const t = chooseTransport(fakeWindow("talvora://app/index.html?token=ignored", ipc));
    expect(t.kind).toBe("desktop");
    await expect(t.invoke("list_jobs", { a: 1 })).resolves.toBe(7);
    expect(ipc.invoke).toHaveBeenCalledWith("list_jobs", '{"a":1}');
    expect(t.mediaUrl("/r/a.m4a")).toBe("m:/r/a.m4a");
    expect(chooseTransport(fakeWindow("http://127.0.0.1:1/?token=t")).mediaUrl("/r/a b.m4a")).toBe("http://127.0.0.1:1/media/r/a%20b.m4a?token=t");
  });

  it.each([
    ["http://127.0.0.1:4100/?token=abc", "devserver"],
    ["http://127.0.0.1:8000/", "offline"],
    ["file:///x/index.html?token=abc", "offline"],
  ])("%s -> %s", (href, kind) => {
    expect(chooseTransport(fakeWindow(href)).kind).toBe(kind);
  });

  it("fails every command clearly without a back end", async () => {
    await expect(chooseTransport(fakeWindow("http://localhost/")).invoke("list_jobs", {})).rejects.toBe(OFFLINE_MESSAGE);
  });
});

describe("signal then take", () => {
  it("takes at start and on every signal, even while a take is running", async () => {
    const fake = fakeTransport();
    setTransport(fake.transport);
    const queue = [["/a.talvora"], ["/b.wav"], []];
    const pending: ((v: string[]) => void)[] = [];
    const take = vi.fn(() => new Promise<string[]>((resolve) => pending.push(resolve)));
    const deliver = vi.fn();
    const stop = signalThenTake(OPEN_FILES, take, deliver, vi.fn());

    expect(fake.listenerCount(OPEN_FILES)).toBe(1); // listening before the first take returns
    expect(take).toHaveBeenCalledTimes(1);
    fake.emit(OPEN_FILES); // arrives while the start-up take still runs
    expect(take).toHaveBeenCalledTimes(2);
    pending[0](queue[0]);
    pending[1](queue[2]);
    await Promise.resolve();
    expect(deliver.mock.calls).toEqual([[["/a.talvora"]]]); // the empty second take delivers nothing

    fake.emit(OPEN_FILES);
    stop();
    pending[2](queue[1]);
    await Promise.resolve();
    expect(deliver).toHaveBeenCalledTimes(1); // nothing reaches a window that stopped listening
    expect(fake.listenerCount(OPEN_FILES)).toBe(0);
  });

  it("reports a failed take", async () => {
    setTransport(fakeTransport().transport);
    const onError = vi.fn();
    signalThenTake(OPEN_FILES, () => Promise.reject("db locked"), vi.fn(), onError);
    await vi.waitFor(() => expect(onError).toHaveBeenCalledWith("db locked"));
  });
});

describe("streaming chat", () => {
  const handlers = () => ({ onDelta: vi.fn(), onDone: vi.fn(), onError: vi.fn() });

  it("listens before sending, builds the answer and stops at done", async () => {
    const fake = fakeTransport();
    setTransport(fake.transport);
    const h = handlers();
    let listeningWhenSent = false;
    startChatStream(
      (id) => {
        listeningWhenSent = fake.listenerCount(`llm:chat:${id}`) === 1;
        return Promise.resolve(null);
      },
      h,
      "s1",
    );
    expect(listeningWhenSent).toBe(true);
    fake.emit("llm:chat:s1", { kind: "delta", text: "Hel" });
    fake.emit("llm:chat:s2", { kind: "delta", text: "other stream" });
    fake.emit("llm:chat:s1", { kind: "delta", text: "lo" });
    fake.emit("llm:chat:s1", { kind: "done" });
    fake.emit("llm:chat:s1", { kind: "delta", text: "late" });
    expect(h.onDelta.mock.calls).toEqual([["Hel"], ["Hello"]]);
    expect(h.onDone).toHaveBeenCalledWith("Hello");
    expect(fake.listenerCount("llm:chat:s1")).toBe(0);
  });

  it.each([
    ["before any text", [], null],
    ["after some text", [{ kind: "delta", text: "Part" }], "Part"],
  ])("an error %s keeps %j", (_label, before, kept) => {
    const fake = fakeTransport();
    setTransport(fake.transport);
    const h = handlers();
    startChatStream(() => Promise.resolve(null), h, "s1");
    before.forEach((m) => fake.emit("llm:chat:s1", m));
    fake.emit("llm:chat:s1", { kind: "error", message: "model not loaded" });
    expect(h.onError).toHaveBeenCalledWith("model not loaded", kept);
    expect(fake.listenerCount("llm:chat:s1")).toBe(0);
  });

  it("ends the stream when the command fails, and stop() drops an older stream", async () => {
    const fake = fakeTransport();
    setTransport(fake.transport);
    const h = handlers();
    startChatStream(() => Promise.reject("No language model configured"), h, "s1");
    await vi.waitFor(() => expect(h.onError).toHaveBeenCalledWith("No language model configured", null));

    const older = startChatStream(() => new Promise(() => {}), handlers(), "s2");
    older.stop();
    expect(fake.listenerCount("llm:chat:s2")).toBe(0);
  });
});
