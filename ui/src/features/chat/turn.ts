// The turn state shared by the transcript chat panel and the ask-anything view: the messages, one
// running turn at a time, its error, and the thread it belongs to. Every turn carries a generation
// number; events of a turn that was abandoned (new thread, another thread resumed, view closed)
// are dropped. A turn the user stops ends as its stream ends: what arrived stays, and it is no
// failure.
import { useCallback, useEffect, useRef, useState } from "react";

import { errorText } from "../../ipc/invoke";
import { cancelLlmCall } from "../llm/api";
import { wasCancelled } from "../llm/cancelled";
import { newStreamId, startChatStream, type ChatStream } from "./stream";

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  streaming: boolean;
}

export interface StoredMessage {
  role: string;
  content: string;
}

export interface TurnHooks<R> {
  // The start command: resolves with its result once the back end accepted the turn.
  start(threadId: string, streamId: string): Promise<R>;
  onAccepted?(result: R): void;
  // After done or error (not after an abandoned turn).
  onEnd?(threadId: string): void;
}

export function historyMessages(threadId: string, stored: readonly StoredMessage[]): ChatMessage[] {
  return stored.map((m, i) => ({
    id: `h-${threadId}-${i}`,
    role: m.role === "user" ? "user" : "assistant",
    content: m.content,
    streaming: false,
  }));
}

export function useChatTurn() {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [threadId, setThreadId] = useState<string | null>(null);
  const generation = useRef(0);
  const stream = useRef<ChatStream | null>(null);
  const thread = useRef<string | null>(null);
  thread.current = threadId;

  const abandon = useCallback(() => {
    generation.current += 1;
    stream.current?.stop();
    stream.current = null;
    setPending(false);
    setMessages((list) => (list.some((m) => m.streaming) ? list.map((m) => (m.streaming ? { ...m, streaming: false } : m)) : list));
  }, []);

  // Leaving the view abandons the running turn.
  useEffect(() => abandon, [abandon]);

  const reset = useCallback(() => {
    abandon();
    setMessages([]);
    setThreadId(null);
    thread.current = null;
    setError(null);
  }, [abandon]);

  const load = useCallback(
    (id: string, stored: readonly StoredMessage[]) => {
      abandon();
      setMessages(historyMessages(id, stored));
      setThreadId(id);
      thread.current = id;
      setError(null);
    },
    [abandon],
  );

  // Sends one question; resolves true when the back end accepted the turn.
  const send = useCallback(
    <R>(question: string, hooks: TurnHooks<R>): Promise<boolean> => {
      const text = question.trim();
      if (text === "") return Promise.resolve(false);
      const gen = ++generation.current;
      const now = Date.now();
      const answerId = `a-${now}`;
      const id = thread.current ?? newStreamId();
      if (thread.current === null) {
        thread.current = id;
        setThreadId(id);
      }
      setMessages((list) => [...list, { id: `u-${now}`, role: "user", content: text, streaming: false }]);
      setPending(true);
      setError(null);
      const current = () => gen === generation.current;
      const end = () => {
        stream.current = null;
        setPending(false);
        hooks.onEnd?.(id);
      };
      let accepted!: (ok: boolean) => void;
      const result = new Promise<boolean>((resolve) => (accepted = resolve));
      stream.current = startChatStream(
        (streamId) => {
          const started = hooks.start(id, streamId);
          started.then(
            (r) => {
              if (!current()) return accepted(false);
              hooks.onAccepted?.(r);
              accepted(true);
            },
            (e) => {
              console.error("[chat]", errorText(e));
              accepted(false);
            },
          );
          return started;
        },
        {
          onDelta(answer) {
            if (!current()) return;
            setMessages((list) =>
              list.some((m) => m.id === answerId)
                ? list.map((m) => (m.id === answerId ? { ...m, content: answer, streaming: true } : m))
                : [...list, { id: answerId, role: "assistant", content: answer, streaming: true }],
            );
          },
          onDone() {
            if (!current()) return;
            setMessages((list) => list.map((m) => (m.id === answerId ? { ...m, streaming: false } : m)));
            end();
          },
          onError(message, answer) {
            if (!current()) return;
            if (!wasCancelled(message)) setError(message);
            setMessages((list) =>
              answer === null ? list.filter((m) => m.id !== answerId) : list.map((m) => (m.id === answerId ? { ...m, streaming: false } : m)),
            );
            end();
          },
        },
      );
      return result;
    },
    [],
  );

  // Asks the back end to stop the running answer; the stream then ends by itself.
  const cancel = useCallback(() => {
    const running = stream.current;
    if (!running) return;
    cancelLlmCall("chat", running.streamId).catch((e) => console.error("[chat] cancel failed:", errorText(e)));
  }, []);

  return { messages, pending, error, setError, threadId, send, abandon, reset, load, cancel };
}

export type ChatTurn = ReturnType<typeof useChatTurn>;

// The placeholder answer shows while a turn runs and nothing has arrived yet.
export function awaitingFirstDelta(turn: Pick<ChatTurn, "messages" | "pending">): boolean {
  const last = turn.messages[turn.messages.length - 1];
  return turn.pending && (last === undefined || last.role === "user");
}

export interface ThreadSummary {
  id: string;
  title: string;
  message_count: number;
  updated_at: number;
  context_mode?: string;
}

// Puts a refreshed summary first, replacing its old entry; the list stays newest first.
export function withSummary(list: readonly ThreadSummary[], summary: ThreadSummary): ThreadSummary[] {
  return sortThreads([summary, ...list.filter((t) => t.id !== summary.id)]);
}

export function sortThreads(list: readonly ThreadSummary[]): ThreadSummary[] {
  return [...list].sort((a, b) => b.updated_at - a.updated_at);
}

export function messageCountText(n: number): string {
  return n === 1 ? "1 message" : `${n} messages`;
}

// updated_at may be in seconds or milliseconds.
export function threadDate(updatedAt: number): string {
  const ms = updatedAt < 1e12 ? updatedAt * 1000 : updatedAt;
  return new Date(ms).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}
