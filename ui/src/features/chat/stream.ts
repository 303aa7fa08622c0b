// The streaming chat protocol. Each question gets a fresh stream id; the listener for
// "llm:chat:<stream id>" is registered before the command is sent, so not even the first delta can
// be missed. The answer grows with every "delta", ends with "done", and an "error" drops an answer
// that has no text yet.
import { chatStreamEvent, type ChatStreamMessage } from "../../ipc/events";
import { errorText, listen } from "../../ipc/invoke";

export interface ChatStreamHandlers {
  onDelta(answer: string): void;
  onDone(answer: string): void;
  // `answer` is null when nothing had arrived yet: the view drops the empty answer.
  onError(message: string, answer: string | null): void;
}

export interface ChatStream {
  readonly streamId: string;
  // Stops listening; a newer question or leaving the view calls it for the older stream.
  stop(): void;
}

export function newStreamId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function startChatStream(
  send: (streamId: string) => Promise<unknown>,
  handlers: ChatStreamHandlers,
  streamId: string = newStreamId(),
): ChatStream {
  let answer = "";
  let ended = false;
  const unlisten = listen<ChatStreamMessage>(chatStreamEvent(streamId), (msg) => {
    if (ended || msg === null || typeof msg !== "object") return;
    if (msg.kind === "delta") {
      answer += msg.text ?? "";
      handlers.onDelta(answer);
    } else if (msg.kind === "done") {
      stop();
      handlers.onDone(answer);
    } else if (msg.kind === "error") {
      stop();
      handlers.onError(msg.message, answer === "" ? null : answer);
    }
  });
  function stop() {
    if (ended) return;
    ended = true;
    unlisten();
  }
  send(streamId).catch((error: unknown) => {
    if (ended) return;
    stop();
    handlers.onError(errorText(error), answer === "" ? null : answer);
  });
  return { streamId, stop };
}
